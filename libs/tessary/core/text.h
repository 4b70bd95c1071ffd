// Texts as the library counts them: UTF-8 read with invalid bytes replaced, and user-perceived
// characters (extended grapheme clusters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::text {

// `s` with every invalid byte sequence replaced by U+FFFD.
std::string from_c(const char* s);
std::size_t count_characters(std::string_view s);
// `s` without its first `n` characters (empty when it has no more).
std::string drop_characters(std::string_view s, std::size_t n);
// The first `n` characters of `s`.
std::string first_characters(std::string_view s, std::size_t n);

}  // namespace tessary::text
