// ASCII text helpers for protocol words, file extensions and lines read from other programs.
#pragma once

#include <string>
#include <string_view>

namespace core::text {

// `s` without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// `s` with A-Z lower-cased; every other byte, UTF-8 included, is kept as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace core::text
