#include "audio/fsm/json_number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace audio::fsm {

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from the scientific form: [-]d[.ddd]e±XX. The text is
  // laid out in a local buffer and appended once: this runs for every sample of the stream.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  char text[64];
  char* o = text;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
  char digits[24];
  int k = 0;
  digits[k++] = *p;
  for (const char* q = p + 2; q < e; ++q) digits[k++] = *q;
  int exp10 = 0;
  for (const char* q = e + 2; q < end; ++q) exp10 = exp10 * 10 + (*q - '0');
  if (e[1] == '-') exp10 = -exp10;
  const int n = exp10 + 1;  // where the decimal point falls, counted from the first digit
  auto put = [&o](const char* s, int len) {
    std::memcpy(o, s, static_cast<std::size_t>(len));
    o += len;
  };
  auto zeros = [&o](int len) {
    std::memset(o, '0', static_cast<std::size_t>(len));
    o += len;
  };
  if (k <= n && n <= 15) {
    put(digits, k);
    zeros(n - k);
    put(".0", 2);
  } else if (0 < n && n <= 15) {
    put(digits, n);
    *o++ = '.';
    put(digits + n, k - n);
  } else if (-4 < n && n <= 0) {
    put("0.", 2);
    zeros(-n);
    put(digits, k);
  } else {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      put(digits + 1, k - 1);
    }
    *o++ = 'e';
    int x = n - 1;
    *o++ = x < 0 ? '-' : '+';
    x = std::abs(x);
    if (x < 10) *o++ = '0';
    o = std::to_chars(o, text + sizeof text, x).ptr;
  }
  out.append(text, static_cast<std::size_t>(o - text));
}

}  // namespace audio::fsm
