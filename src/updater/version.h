// Semantic versions (major.minor.patch, an optional pre-release after "-" and build data after
// "+"), compared by the precedence rules of Semantic Versioning 2.0. A leading "v" is tolerated.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release

  static std::optional<Version> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: build data is ignored; a pre-release sorts before its release.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }

}  // namespace updater
