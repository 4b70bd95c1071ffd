#include "core/json.h"

#include "core/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>

namespace core {

namespace {

// True when none of the eight bytes needs a look: no quote, backslash, control character or byte
// of a multi-byte sequence.
bool plain8(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

// How many bytes at the start of [p, p + n) need no look, sixteen at a time where SSE2 is there.
std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // As signed bytes, the control characters and every byte from 0x80 on are below 0x20.
    const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (const int m = _mm_movemask_epi8(odd)) return i + std::size_t(std::countr_zero(unsigned(m)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (!plain8(w)) break;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size(), n = s.size();
  out += '"';
  std::size_t run = 0, i = 0;
  while (i < n) {
    i += plain_run(s.data() + i, n - i);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A multi-byte sequence holds no ASCII byte, so the run of non-ASCII bytes is checked whole.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
      if (!core::utf8::is_valid(s.substr(i, j - i))) {
        out.resize(mark);
        return false;
      }
      i = j;
      continue;
    }
    // A quote, a backslash or a control character: plain_run stops at nothing else.
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, n - run);
  out += '"';
  return true;
}

std::size_t json_string_size(std::string_view s) {
  std::size_t size = 2, i = 0;
  while (i < s.size()) {
    const std::size_t run = plain_run(s.data() + i, s.size() - i);
    size += run;
    i += run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c >= 0x80) size += 1;
    else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') size += 2;
    else size += 6;
  }
  return size;
}

}  // namespace core
