#include "transcription/server.h"

#include <gtest/gtest.h>

using transcription::server::is_likely_hallucination;

TEST(Hallucination, FilterTable) {
  const std::pair<const char*, bool> cases[] = {
      {" You ", true},
      {"you you you", true},
      {"Hello hello", true},
      {"ok", true},
      {"Hi!", true},
      {"", true},
      {"   ", true},
      {"HMM", true},
      {"Thanks for watching", true},
      {"Yes.", false},
      {"thank you.", false},
      {"okay.", false},
      {"Hello world", false},
      // Unicode: upper-case non-ASCII letters fold, no-break space counts as white space.
      {"\xC3\x89T\xC3\x89 \xC3\xA9t\xC3\xA9", true},
      {"\xC2\xA0You\xC2\xA0", true},
      // Three bytes trimmed: one three-byte character is dropped, two are kept.
      {"\xE2\x82\xAC", true},
      {"\xE2\x82\xAC\xE2\x82\xAC", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_likely_hallucination(text), expected) << "'" << text << "'";
}
