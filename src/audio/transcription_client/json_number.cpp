#include "audio/transcription_client/json_number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace audio::transcription_client {

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from the scientific form: [-]d[.ddd]e±XX, with two or
  // three exponent digits. The text is laid out in a local buffer and appended once: this runs
  // for every sample of the stream.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci[0] == '-' ? sci + 1 : sci;
  const char* e = end[-4] == 'e' ? end - 4 : end - 5;
  int exp10 = 0;
  for (const char* q = e + 2; q < end; ++q) exp10 = exp10 * 10 + (*q - '0');
  if (e[1] == '-') exp10 = -exp10;
  const int n = exp10 + 1;  // where the decimal point falls, counted from the first digit
  if (n <= -4 || n > 15) {
    // The scientific form is the library's own layout there.
    out.append(sci, static_cast<std::size_t>(end - sci));
    return;
  }
  // The digits: the first one, then those after the point of the scientific form.
  const char* rest = p + 1 < e ? p + 2 : e;
  const int k = 1 + static_cast<int>(e - rest);
  char text[64];
  char* o = text;
  auto put = [&o](const char* s, int len) {
    std::memcpy(o, s, static_cast<std::size_t>(len));
    o += len;
  };
  auto zeros = [&o](int len) {
    std::memset(o, '0', static_cast<std::size_t>(len));
    o += len;
  };
  if (p != sci) *o++ = '-';
  if (k <= n) {
    *o++ = *p;
    put(rest, k - 1);
    zeros(n - k);
    put(".0", 2);
  } else if (0 < n) {
    *o++ = *p;
    put(rest, n - 1);
    *o++ = '.';
    put(rest + n - 1, k - n);
  } else {
    put("0.", 2);
    zeros(-n);
    *o++ = *p;
    put(rest, k - 1);
  }
  out.append(text, static_cast<std::size_t>(o - text));
}

}  // namespace audio::transcription_client
