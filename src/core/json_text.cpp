#include "core/json.h"

#include "core/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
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

#if defined(__SSE2__)
// A mask of the sixteen bytes at `p` that need a look.
std::uint64_t odd16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, the control characters and every byte from 0x80 on are below 0x20.
  const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return std::uint64_t(unsigned(_mm_movemask_epi8(odd)));
}
std::uint64_t odd64(const char* p) { return odd16(p) | odd16(p + 16) << 16 | odd16(p + 32) << 32 | odd16(p + 48) << 48; }
// Whether any of the 64 bytes at `p` is not ASCII.
bool high64(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  for (int i = 16; i < 64; i += 16) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  return _mm_movemask_epi8(v) != 0;
}
#endif

// Copies the 64 bytes at `from` to `to`, whatever part of them is wanted: what follows overwrites
// the rest.
void copy64(char* to, const char* from) { std::memcpy(to, from, 64); }

// The second character of the two-character escape of each ASCII byte that has one, else 0.
constexpr auto kShortEscape = [] {
  std::array<char, 128> e{};
  e['"'] = '"';
  e['\\'] = '\\';
  e['\b'] = 'b';
  e['\f'] = 'f';
  e['\n'] = 'n';
  e['\r'] = 'r';
  e['\t'] = 't';
  return e;
}();

// Writes the escape of `c` (a quote, a backslash or a control character) at `w`; returns its end.
char* escape(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  w[0] = '\\';
  if (const char e = kShortEscape[c]) {
    w[1] = e;
    return w + 2;
  }
  std::memcpy(w + 1, "u00", 3);
  w[4] = kHex[c >> 4];
  w[5] = kHex[c & 0xF];
  return w + 6;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  const char* p = s.data();
  const char* const end = p + s.size();
  // Written through a buffer on the stack and appended a few kilobytes at a time: a transcript has
  // an escape on every line, and appending each run and each escape to the string on its own cost
  // more than the scan.
  constexpr std::size_t kBuffer = 8192;
  char buf[kBuffer];
  char* w = buf;
  // Room for what one step writes: a block of 64 bytes that are all escaped, and the surplus of
  // the last copy.
  char* const last = buf + kBuffer - 64 * 6 - 64;
  auto flush = [&] {
    out.append(buf, std::size_t(w - buf));
    w = buf;
  };
  *w++ = '"';
  while (p < end) {
    if (w > last) flush();
#if defined(__SSE2__)
    // A block of 64 bytes whose copies may read 64 past it.
    if (end - p >= 128) {
      std::uint64_t m = odd64(p);
      if (!m) {
        copy64(w, p);
        p += 64;
        w += 64;
        continue;
      }
      if (!high64(p)) {
        // The plain runs between the escapes are copied from where each starts. The block's
        // next position does not wait for where its escapes are, so blocks follow each other
        // without a stall on each line.
        std::size_t from = 0;
        while (m) {
          const auto at = std::size_t(std::countr_zero(m));
          m &= m - 1;
          copy64(w, p + from);
          w = escape(w + (at - from), static_cast<unsigned char>(p[at]));
          from = at + 1;
        }
        copy64(w, p + from);
        w += 64 - from;
        p += 64;
        continue;
      }
      // Bytes that are not ASCII: the plain ones before the first byte that needs a look, which
      // is then read below.
      const auto plain = std::size_t(std::countr_zero(m));
      copy64(w, p);
      p += plain;
      w += plain;
    } else if (end - p >= 16) {
      const auto plain = std::size_t(std::countr_zero(odd16(p) | std::uint64_t(1) << 16));
      std::memcpy(w, p, 16);
      p += plain;
      w += plain;
      if (plain == 16) continue;
    }
#else
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (plain8(word)) {
        std::memcpy(w, p, 8);
        p += 8;
        w += 8;
        continue;
      }
    }
#endif
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      *w++ = char(c);
      ++p;
    } else if (c < 0x80) {
      w = escape(w, c);
      ++p;
    } else {
      // A multi-byte sequence holds no ASCII byte, so the run of non-ASCII bytes is checked whole.
      const char* j = p + 1;
      while (j < end && static_cast<unsigned char>(*j) >= 0x80) ++j;
      const std::string_view run(p, std::size_t(j - p));
      if (!core::utf8::is_valid(run)) {
        out.resize(mark);
        return false;
      }
      if (run.size() <= std::size_t(buf + kBuffer - w)) {
        std::memcpy(w, run.data(), run.size());
        w += run.size();
      } else {
        flush();
        out.append(run);
      }
      p = j;
    }
  }
  *w++ = '"';
  flush();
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
