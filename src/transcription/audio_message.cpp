#include "transcription/audio_message.h"

#include "core/json.h"

#include <charconv>
#include <cmath>

namespace transcription::server {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// One JSON number at `p` (strict grammar); advances `p`. False when there is none or when its
// value is out of the range of a double (the full reader refuses those or rounds them to zero).
bool read_number(const char*& p, const char* end, float& out) {
  const char* start = p;
  if (p != end && *p == '-') ++p;
  if (p == end || !digit(*p)) return false;
  if (*p == '0') ++p;
  else
    while (p != end && digit(*p)) ++p;
  bool integer = true;
  if (p != end && *p == '.') {
    integer = false;
    ++p;
    if (p == end || !digit(*p)) return false;
    while (p != end && digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !digit(*p)) return false;
    while (p != end && digit(*p)) ++p;
  }
  double v = 0;
  const auto r = std::from_chars(start, p, v);
  if (r.ec != std::errc() || r.ptr != p || !std::isfinite(v)) return false;
  // The JSON reader keeps integers as integers, so "-0" is a plain zero.
  if (integer && v == 0) v = 0;
  out = static_cast<float>(v);
  return true;
}

}  // namespace

std::optional<AudioMessage> read_audio_message(std::string_view text) {
  constexpr std::string_view head = R"({"data":[)";
  if (!text.starts_with(head)) return std::nullopt;
  AudioMessage m;
  const char* p = text.data() + head.size();
  const char* end = text.data() + text.size();
  m.samples.reserve((text.size() - head.size()) / 8);
  if (p != end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      float v;
      if (!read_number(p, end, v)) return std::nullopt;
      m.samples.push_back(v);
      if (p == end) return std::nullopt;
      if (*p == ']') {
        ++p;
        break;
      }
      if (*p++ != ',') return std::nullopt;
    }
  }
  if (p == end || *p != ',') return std::nullopt;
  // The rest is a handful of small keys: read it as an object of its own.
  std::string rest = "{";
  rest.append(p + 1, end);
  const auto j = core::json::parse(rest, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.contains("data")) return std::nullopt;
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string() || type->get_ref<const std::string&>() != "audio") return std::nullopt;
  const auto source = j.find("source");
  m.source = source != j.end() && source->is_string() ? source->get<std::string>() : "mixed";
  return m;
}

}  // namespace transcription::server
