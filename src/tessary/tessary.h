// The program's side of the on-device AI bridge library libTessary: the once-per-process search
// and binding of its fifteen functions and the availability of its two features. The backend
// settings the page keeps are in commands/tessary.
#pragma once

#include "core/app.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

namespace fs = std::filesystem;

inline constexpr const char* kLibraryName = "libTessary.so";
inline constexpr const char* kPathVariable = "AI_DYLIB_PATH";

// The fifteen exported functions, bound by name in this order.
struct API {
  std::shared_ptr<void> library;  // keeps it loaded
  std::int32_t (*llm_check_availability)();
  void* (*llm_create_session)(const char*);
  void (*llm_destroy_session)(void*);
  std::int32_t (*llm_respond_streaming)(void*, const char*, void (*)(const char*, std::int32_t, void*),
                                        void (*)(const char*, void*), void*);
  char* (*llm_respond_sync)(void*, const char*);
  void (*llm_cancel)(void*);
  std::int32_t (*speech_check_availability)();
  std::int32_t (*speech_check_assets)();
  void* (*speech_create_session)(const char*);
  void (*speech_destroy_session)(void*);
  std::int32_t (*speech_start)(void*, void (*)(const char*, double, double, std::int32_t, void*),
                               void (*)(const char*, void*), void*);
  std::int32_t (*speech_feed_audio)(void*, const float*, std::int32_t);
  void (*speech_end_audio)(void*);
  void (*speech_stop)(void*);
  void (*free_string)(char*);
};

// Binds the fifteen names of an opened library (taking it over). On failure the library is
// closed and the text of the first failed lookup is thrown as core::Error.
API load_symbols(void* library);

// One place of the search; `label` names it in the log line ("dev path", "env" ...).
struct Place {
  std::string label;
  fs::path path;
};
// The places in search order: the program's folder, the development folder beside it, the build
// output, then $AI_DYLIB_PATH.
std::vector<Place> standard_places();
// Opens and binds the first place that exists and binds; logs the outcome.
std::optional<API> search_library(const std::vector<Place>& places);

enum class AvailabilityStatus { available, device_not_eligible, not_enabled, model_not_ready, os_too_old, not_available };

struct FeatureAvailability {
  bool available = false;
  AvailabilityStatus status = AvailabilityStatus::not_available;
  std::string reason;
};

struct TessaryStatus {
  FeatureAvailability llm;
  FeatureAvailability speech;
};

// A status code of the library (taken as unsigned, clamped to 5) as a feature's availability.
FeatureAvailability feature_from_code(std::int32_t code);
core::json to_json(const TessaryStatus& s);

// Loads the library on first use (once per process) and asks it each time. Never fails.
TessaryStatus check_availability(const core::AppHandle& app);

}  // namespace tessary
