// The JSON key-value store: one JSON object per file, opened by file name inside the app data
// folder ("settings.json"), kept open once loaded, saved through a temporary file and a rename.
// The typed readers apply the settings rules: a boolean counts only as a JSON boolean, a level
// only as a JSON string, a number only as a non-negative JSON integer; anything else is the
// caller's default.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace core::settings {

namespace fs = std::filesystem;

inline constexpr const char* kSettingsFile = "settings.json";

class Store {
 public:
  // Reads `file`; a missing file gives an empty store. Throws core::Error when the file cannot be
  // read or does not hold a JSON object.
  static std::shared_ptr<Store> load(const fs::path& file);

  std::optional<json> get(const std::string& key) const;
  void set(const std::string& key, json value);
  bool remove(const std::string& key);
  json snapshot() const;
  // Writes the whole store to its file. Throws core::Error.
  void save() const;
  const fs::path& path() const { return path_; }

 private:
  explicit Store(fs::path p, json data) : path_(std::move(p)), data_(std::move(data)) {}
  fs::path path_;
  mutable std::mutex m_;
  json data_;
};

// The stores of one application, by file name relative to the app data folder.
class Stores {
 public:
  // `app_data` resolves the app data folder and throws core::Error when it cannot.
  explicit Stores(std::function<fs::path()> app_data) : app_data_(std::move(app_data)) {}
  // The open store of `name`, loading it on first use. Throws core::Error; a failed load is not
  // remembered, so a later call tries again.
  std::shared_ptr<Store> open(const std::string& name = kSettingsFile);

 private:
  std::function<fs::path()> app_data_;
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Store>> open_;
};

bool read_bool(const std::optional<json>& v, bool fallback);
std::optional<std::string> read_string(const std::optional<json>& v);
std::uint64_t read_u64(const std::optional<json>& v, std::uint64_t fallback);

}  // namespace core::settings
