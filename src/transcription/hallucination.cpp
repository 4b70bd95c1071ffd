// The hallucination filter. Case mapping and the White_Space property come from ICU, so that
// non-ASCII words and blanks are handled as Unicode defines them.
#include "transcription/server.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <string_view>

namespace transcription::server {

namespace {

// Both ends move by whole code points, so a character stored as a surrogate pair is tested as one
// and never cut in half. For an all-blank text `b` runs up to `e`, the second loop does not start
// and the result is empty.
icu::UnicodeString trim_white_space(const icu::UnicodeString& s) {
  int32_t b = 0, e = s.length();
  while (b < e && u_isUWhiteSpace(s.char32At(b))) b = s.moveIndex32(b, 1);
  while (e > b) {
    int32_t prev = s.moveIndex32(e, -1);
    if (!u_isUWhiteSpace(s.char32At(prev))) break;
    e = prev;
  }
  return icu::UnicodeString(s, b, e - b);
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Compared with the whole lower-cased, trimmed text, so a new entry must be lower case itself: "
// Okay " matches, "okay then" does not.
constexpr std::array<std::string_view, 13> kFillers = {"so",  "mm",  "uh",   "um",   "ah",        "oh",
                                                       "you", "bye", "hmm",  "hey",  "okay",      "thank you",
                                                       "thanks for watching"};

}  // namespace

bool is_likely_hallucination(const std::string& text) {
  const icu::UnicodeString original = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString lower = original;
  // The root locale keeps the mapping the same on every machine; under a Turkish one "I" would
  // become a dotless i.
  lower.toLower(icu::Locale::getRoot());
  const icu::UnicodeString t = trim_white_space(lower);
  const std::string t8 = utf8(t);
  for (auto f : kFillers)
    if (t8 == f) return true;

  std::vector<icu::UnicodeString> words;
  int32_t i = 0;
  const int32_t n = t.length();
  while (i < n) {
    while (i < n && u_isUWhiteSpace(t.char32At(i))) i = t.moveIndex32(i, 1);
    int32_t start = i;
    while (i < n && !u_isUWhiteSpace(t.char32At(i))) i = t.moveIndex32(i, 1);
    if (i > start) words.emplace_back(t, start, i - start);
  }
  // One word repeated is dropped, as "no no no"; a single word such as "hello" goes on to the
  // length test.
  if (words.size() >= 2) {
    bool same = true;
    for (const auto& w : words) same = same && w == words.front();
    if (same) return true;
  }
  // The length is in UTF-8 bytes, not characters: "yes" (3) is dropped, as is one 3-byte Chinese
  // character, while two of them (6) stay. An empty or blank text counts 0 and is dropped too.
  return utf8(trim_white_space(original)).size() <= 3;
}

}  // namespace transcription::server
