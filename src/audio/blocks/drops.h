// Process-wide counts of the blocks dropped where a full channel refused them, reported and reset
// by the mixer at most every 5 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace audio::blocks {

inline std::atomic<std::uint64_t> DROPPED_MIC{0};
inline std::atomic<std::uint64_t> DROPPED_SPK{0};
inline std::atomic<std::uint64_t> DROPPED_SAVE_MIXED{0};
inline std::atomic<std::uint64_t> DROPPED_PROCESS_MIC{0};
inline std::atomic<std::uint64_t> DROPPED_PROCESS_SPEAKER{0};

// The drop report line when any counter is not 0, resetting all five; nothing otherwise.
std::optional<std::string> take_drop_report();

}  // namespace audio::blocks
