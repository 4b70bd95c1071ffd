/*
 * Decides whether a recording should name a microphone or leave the choice to the system, by
 * matching words in lower-cased device names. The input names are gathered first, then the active
 * displays are examined; a name is returned only when displays are active and none is built in. In
 * other cases the answer is empty, which means the system default. The UID functions take no part
 * in this choice and only ask the default host.
 */
#include "audio/device_heuristics/device_heuristics.h"

#include "core/log.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <array>

namespace audio::device_heuristics {

namespace {

const auto& log() { return core::module_logger<"audio::device_heuristics">(); }

// Compares bytes exactly, so the words are lower case and callers pass text that went through
// `to_lower`.
template <std::size_t N>
bool contains_any(const std::string& s, const std::array<const char*, N>& words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

std::string quoted_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

}  // namespace

std::string to_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

bool is_builtin_mic(const std::string& name) {
  const auto n = to_lower(name);
  static const std::array<const char*, 3> words{"macbook", "built-in", "internal"};
  // "microphone" must be the whole name: as a substring it would also make "USB Microphone"
  // built-in.
  return contains_any(n, words) || n == "microphone";
}

bool is_external_mic(const std::string& name) {
  static const std::array<const char*, 23> words{
      "usb",   "focusrite", "scarlett", "blue",     "yeti",   "razer",   "elgato", "rode",
      "shure", "audio-technica", "at2020", "snowball", "hyperx", "fifine",  "samson", "logitech",
      "webcam", "insta360", "kiyo",     "airpods",  "bluetooth", "teams", "zoom"};
  return contains_any(to_lower(name), words);
}

std::optional<std::string> get_best_input_device(platform::Host& host) {
  std::vector<std::string> names;
  try {
    for (const auto& d : host.devices())
      if (d->supports_input())
        if (auto n = d->name()) names.push_back(*n);
  } catch (const core::Error&) {
    // A host that cannot list its devices leads to the system default, just as an empty list does.
    return std::nullopt;
  }
  if (names.empty()) {
    log()->warn("[DeviceHeuristics] No input devices found");
    return std::nullopt;
  }
  log()->info("[DeviceHeuristics] Available input devices: {}", quoted_list(names));
  std::optional<std::string> def;
  if (auto d = host.default_input_device()) def = d->name();
  log()->info("[DeviceHeuristics] System default input: {}", core::some_or_none(def));

  bool clamshell = false;
  try {
    const auto displays = host.active_displays();
    bool builtin = false;
    for (const auto& d : displays) builtin = builtin || d.builtin;
    // An empty display list is no evidence of a closed lid. One external display alone gives
    // clamshell; an external one beside a built-in one does not.
    if (!displays.empty() && !builtin) {
      log()->info("[DeviceHeuristics] Clamshell mode detected (no built-in display active, {} external display(s))",
                  displays.size());
      clamshell = true;
    }
  } catch (const core::Error&) {
    // `clamshell` is still false here, so an unreadable display list ends at the system default.
    log()->warn("[DeviceHeuristics] Failed to get display list");
  }
  log()->info("[DeviceHeuristics] Clamshell mode: {}", clamshell);

  // A name can match both word lists, as "Internal USB Mic" does; the built-in match then wins.
  // Among several external microphones the host's order decides.
  auto first_external = [&]() -> std::optional<std::string> {
    for (const auto& n : names)
      if (is_external_mic(n) && !is_builtin_mic(n)) return n;
    return std::nullopt;
  };
  if (clamshell) {
    if (auto n = first_external()) {
      log()->info("[DeviceHeuristics] Clamshell: selecting external mic '{}'", *n);
      return n;
    }
    // Second choice: a name that matches neither list, such as an unlisted brand, is still
    // preferred to a built-in microphone.
    for (const auto& n : names)
      if (!is_builtin_mic(n)) {
        log()->info("[DeviceHeuristics] Clamshell: selecting non-built-in mic '{}'", n);
        return n;
      }
    log()->warn("[DeviceHeuristics] Clamshell mode but only built-in mics found. Built-in mic may not work!");
  } else if (def && is_builtin_mic(*def)) {
    // Only logged: with a built-in display active, the system default stands even when an external
    // microphone is connected.
    if (auto n = first_external()) log()->info("[DeviceHeuristics] External mic '{}' available (using system default)", *n);
  }
  log()->info("[DeviceHeuristics] Using system default input device");
  return std::nullopt;
}

std::optional<std::string> get_best_input_device() { return get_best_input_device(*platform::default_host()); }

std::string default_input_uid() { return platform::default_host()->default_input_uid(); }
std::string default_output_uid() { return platform::default_host()->default_output_uid(); }

}  // namespace audio::device_heuristics
