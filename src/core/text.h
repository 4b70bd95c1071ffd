// ASCII text helpers for protocol words, file extensions, addresses and lines read from other
// programs.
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

// `text` with every byte but ASCII letters, digits and those in `keep` written as "%XX" in upper-case
// hex. With `space_as_plus` a space is written "+", as HTML forms encode it.
inline std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus = false) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// `text` with each "%" and two hex digits replaced by that byte; a "%" without them stays as it is.
// With `plus_as_space` a "+" reads as a space, as HTML forms encode it.
inline std::string percent_decode(std::string_view text, bool plus_as_space = false) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += plus_as_space && c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace core::text
