/*
 * Finds the optional on-device AI library, binds its functions and reports whether its
 * language-model and speech features can be used. The first availability check walks the candidate
 * places, opens each existing file and binds every symbol, moving on to the next place when either
 * step fails. The outcome, found or not, is kept in a function-local static for the rest of the
 * process. Later checks only call the two bound status functions and translate their codes into a
 * status and a reason.
 */
#include "tessary/tessary.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#ifndef TESSARY_BUILD_PATH
#define TESSARY_BUILD_PATH ""
#endif

namespace tessary {

namespace {

const auto& log() { return core::module_logger<"tessary">(); }

// dlerror also clears the pending error, so it is called once and its result kept; a second call
// would return null and lose the text.
std::string dl_error() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// Fn is deduced from the slot, so the symbol is cast to whatever type the API field declares.
// Nothing checks that type against the library: a field's signature must match the exported
// function exactly, or calling it is undefined behaviour.
template <class Fn>
void bind(void* lib, const char* name, Fn& slot) {
  // Drops any older error, so that the text thrown below belongs to this lookup.
  dlerror();
  void* sym = dlsym(lib, name);
  if (!sym) throw core::Error(dl_error());
  slot = reinterpret_cast<Fn>(sym);
}

std::optional<fs::path> program_dir() {
  std::error_code ec;
  // The link names the running executable itself, so the result does not depend on the working
  // directory. If it cannot be read, standard_places leaves out both places based on this folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

// The flag is derived from the status, so the two cannot disagree.
FeatureAvailability feature(AvailabilityStatus s, const char* reason) {
  return {s == AvailabilityStatus::available, s, reason};
}

const char* status_name(AvailabilityStatus s) {
  switch (s) {
    case AvailabilityStatus::available: return "available";
    case AvailabilityStatus::device_not_eligible: return "device_not_eligible";
    case AvailabilityStatus::not_enabled: return "not_enabled";
    case AvailabilityStatus::model_not_ready: return "model_not_ready";
    case AvailabilityStatus::os_too_old: return "os_too_old";
    // Leaves the switch for the shared return below, which also covers a value outside the enum.
    case AvailabilityStatus::not_available: break;
  }
  return "not_available";
}

core::json feature_json(const FeatureAvailability& f) {
  return core::json{{"available", f.available}, {"status", status_name(f.status)}, {"reason", f.reason}};
}

}  // namespace

API load_symbols(void* library) {
  API api{};
  try {
    bind(library, "ai_llm_check_availability", api.llm_check_availability);
    bind(library, "ai_llm_create_session", api.llm_create_session);
    bind(library, "ai_llm_destroy_session", api.llm_destroy_session);
    bind(library, "ai_llm_respond_streaming", api.llm_respond_streaming);
    bind(library, "ai_llm_respond_sync", api.llm_respond_sync);
    bind(library, "ai_llm_cancel", api.llm_cancel);
    bind(library, "ai_speech_check_availability", api.speech_check_availability);
    bind(library, "ai_speech_check_assets", api.speech_check_assets);
    bind(library, "ai_speech_create_session", api.speech_create_session);
    bind(library, "ai_speech_destroy_session", api.speech_destroy_session);
    bind(library, "ai_speech_start", api.speech_start);
    bind(library, "ai_speech_feed_audio", api.speech_feed_audio);
    bind(library, "ai_speech_end_audio", api.speech_end_audio);
    bind(library, "ai_speech_stop", api.speech_stop);
    bind(library, "ai_free_string", api.free_string);
  } catch (...) {
    // One missing name rejects the whole library, so no caller gets a partly bound API. The error
    // text was copied into the exception before this call, which may replace what dlerror holds.
    dlclose(library);
    throw;
  }
  // Never unloaded: nothing closes a bound library for the life of the process.
  api.library = std::shared_ptr<void>(library, [](void*) {});
  return api;
}

std::vector<Place> standard_places() {
  std::vector<Place> out;
  if (auto dir = program_dir()) {
    out.push_back({"program folder", *dir / kLibraryName});
    out.push_back({"dev path", *dir / "libs" / "tessary" / kLibraryName});
  }
  if (*TESSARY_BUILD_PATH) out.push_back({"build output", TESSARY_BUILD_PATH});
  // An unset or empty variable adds no place. Being last, it does not override an earlier place:
  // its library is tried only when none before it binds.
  if (const char* env = std::getenv(kPathVariable); env && *env) out.push_back({"env", env});
  return out;
}

std::optional<API> search_library(const std::vector<Place>& places) {
  std::vector<std::string> failures;
  for (const auto& place : places) {
    // A missing file is normal for an optional library and is not recorded as a failure, which
    // keeps the final log line at info level instead of warning.
    if (!core::paths::path_exists(place.path)) continue;
    // RTLD_LAZY puts off resolving the library's own function references until they are first
    // called; RTLD_LOCAL keeps its symbols from resolving those of libraries loaded later.
    void* lib = dlopen(place.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
      failures.push_back("Library load failed for " + place.path.string() + ": " + dl_error());
      continue;
    }
    try {
      API api = load_symbols(lib);
      log()->info("Loaded Tessary from {}: {}", place.label, core::log_text(place.path.string()));
      return api;
    } catch (const core::Error& e) {
      // load_symbols has already closed the library, so it must not be closed again here.
      failures.push_back("Symbol load failed for " + place.path.string() + ": " + e.what());
    }
  }
  if (failures.empty()) {
    log()->info("Tessary library not found (optional feature)");
  } else {
    std::string joined;
    for (const auto& f : failures) joined += "\n" + f;
    log()->warn("Tessary library not loaded (optional feature):{}", joined);
  }
  return std::nullopt;
}

FeatureAvailability feature_from_code(std::int32_t code) {
  // A negative code becomes a large unsigned number and lands in the default: -1 turns into
  // 4294967295 and reads as not_available.
  switch (static_cast<std::uint32_t>(code)) {
    case 0: return feature(AvailabilityStatus::available, "Available");
    case 1: return feature(AvailabilityStatus::device_not_eligible, "Device not eligible (Linux has no on-device AI models)");
    case 2: return feature(AvailabilityStatus::not_enabled, "On-device AI not enabled");
    case 3: return feature(AvailabilityStatus::model_not_ready, "Model not ready (downloading...)");
    case 4: return feature(AvailabilityStatus::os_too_old, "Operating system too old for on-device AI");
    default: return feature(AvailabilityStatus::not_available, "On-device AI not available");
  }
}

core::json to_json(const TessaryStatus& s) {
  return core::json{{"llm", feature_json(s.llm)}, {"speech", feature_json(s.speech)}};
}

TessaryStatus check_availability(const core::AppHandle&) {
  // Initialised once, even with concurrent first callers. A search that found nothing is
  // remembered too, so a library installed later is seen only after a restart.
  static const std::optional<API> api = search_library(standard_places());
  // Code 5 has no case of its own and takes the default, so both features read as not_available.
  if (!api) return {feature_from_code(5), feature_from_code(5)};
  return {feature_from_code(api->llm_check_availability()), feature_from_code(api->speech_check_availability())};
}

}  // namespace tessary
