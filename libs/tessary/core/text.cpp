/*
 * Repairs incoming UTF-8 and cuts texts at user-perceived characters, using ICU. Counting,
 * dropping and taking characters all rest on one list of byte offsets, which has one entry more
 * than there are characters.
 */
#include "core/text.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tessary::text {

namespace {

// Byte offsets of the character boundaries of valid UTF-8 `s` (0 and s.size() included).
std::vector<std::size_t> boundaries(std::string_view s) {
  // An "e" with a combining accent (3 bytes) followed by "a" gives {0, 3, 4}: two characters.
  std::vector<std::size_t> out{0};
  if (s.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(utext_openUTF8(nullptr, s.data(), int64_t(s.size()), &status),
                                                   &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> bi(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                            &ubrk_close);
  // Without a break iterator the whole text counts as one character.
  if (U_FAILURE(status)) {
    out.push_back(s.size());
    return out;
  }
  ubrk_setUText(bi.get(), ut.get(), &status);
  // For UTF-8 text ICU reports byte offsets, so they fit substr directly.
  for (int32_t b = ubrk_next(bi.get()); b != UBRK_DONE; b = ubrk_next(bi.get())) out.push_back(std::size_t(b));
  if (out.back() != s.size()) out.push_back(s.size());
  return out;
}

}  // namespace

std::string from_c(const char* s) {
  const int32_t len = int32_t(std::strlen(s));
  UErrorCode status = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &n16, s, len, 0xFFFD, nullptr, &status);
  std::u16string wide(std::size_t(n16), u'\0');
  // The sizing call leaves a buffer-overflow status, and ICU does nothing when handed a failed
  // status, so it is reset before each pass.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), n16, nullptr, s, len, 0xFFFD, nullptr, &status);
  int32_t n8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, wide.data(), n16, &status);
  std::string out(std::size_t(n8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, wide.data(), n16, &status);
  return out;
}

std::size_t count_characters(std::string_view s) { return boundaries(s).size() - 1; }

std::string drop_characters(std::string_view s, std::size_t n) {
  const auto b = boundaries(s);
  return n < b.size() ? std::string(s.substr(b[n])) : std::string();
}

std::string first_characters(std::string_view s, std::size_t n) {
  const auto b = boundaries(s);
  return std::string(s.substr(0, n < b.size() ? b[n] : s.size()));
}

}  // namespace tessary::text
