// Detection levels and modes shared by the application state and meeting detection.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace meeting_detector {

enum class ConfidenceLevel { Low, Medium, High, VeryHigh };

// Total: the text is lower-cased; "low", "medium", "veryhigh" and "very_high" name their level,
// anything else (also "high") gives High.
inline ConfidenceLevel confidence_level_from_str(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (s == "low") return ConfidenceLevel::Low;
  if (s == "medium") return ConfidenceLevel::Medium;
  if (s == "veryhigh" || s == "very_high") return ConfidenceLevel::VeryHigh;
  return ConfidenceLevel::High;
}

enum class DetectionMode { Calendar, Basic, Advanced };

}  // namespace meeting_detector
