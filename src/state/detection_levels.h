// Detection levels and modes of meeting detection. They live with the state, which stores the
// chosen level and mode, so that the state needs nothing above it; meeting detection names them
// as its own (meeting_detector/meeting_info.h).
#pragma once

#include "core/text.h"

#include <string>
#include <string_view>

namespace state {

enum class ConfidenceLevel { Low, Medium, High, VeryHigh };

// Total: the text is lower-cased; "low", "medium", "veryhigh" and "very_high" name their level,
// anything else (also "high") gives High. No character outside ASCII lower-cases to a letter of
// these words, so ASCII lower-casing gives the same answer as full Unicode lower-casing.
inline ConfidenceLevel confidence_level_from_str(std::string_view text) {
  const std::string s = core::text::ascii_lower(text);
  if (s == "low") return ConfidenceLevel::Low;
  if (s == "medium") return ConfidenceLevel::Medium;
  if (s == "veryhigh" || s == "very_high") return ConfidenceLevel::VeryHigh;
  return ConfidenceLevel::High;
}

// The confidence a verdict must reach (at or above, as 32-bit floats) to meet the level.
inline float threshold(ConfidenceLevel l) {
  switch (l) {
    case ConfidenceLevel::Low: return 0.40f;
    case ConfidenceLevel::Medium: return 0.60f;
    case ConfidenceLevel::High: return 0.85f;
    case ConfidenceLevel::VeryHigh: return 0.95f;
  }
  return 0.85f;
}

inline bool meets(float confidence, ConfidenceLevel l) { return confidence >= threshold(l); }

// The name stored in the settings and answered to the page.
inline const char* stored_name(ConfidenceLevel l) {
  switch (l) {
    case ConfidenceLevel::Low: return "low";
    case ConfidenceLevel::Medium: return "medium";
    case ConfidenceLevel::High: return "high";
    case ConfidenceLevel::VeryHigh: return "veryhigh";
  }
  return "high";
}

// The name in log lines.
inline const char* log_name(ConfidenceLevel l) {
  switch (l) {
    case ConfidenceLevel::Low: return "Low";
    case ConfidenceLevel::Medium: return "Medium";
    case ConfidenceLevel::High: return "High";
    case ConfidenceLevel::VeryHigh: return "VeryHigh";
  }
  return "High";
}

enum class DetectionMode { Calendar, Basic, Advanced };

inline const char* log_name(DetectionMode m) {
  switch (m) {
    case DetectionMode::Calendar: return "Calendar";
    case DetectionMode::Basic: return "Basic";
    case DetectionMode::Advanced: return "Advanced";
  }
  return "Basic";
}

}  // namespace state
