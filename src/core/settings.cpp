/*
 * Loads JSON objects from files into memory, hands out and changes their values under a lock, and
 * writes them back whole. Stores::open keeps one shared Store for each name, so its callers see
 * each other's changes at once. Changes reach the disk only when save() is called.
 */
#include "core/settings.h"

#include "core/error.h"
#include "core/paths.h"

#include <fstream>
#include <sstream>

namespace core::settings {

std::shared_ptr<Store> Store::load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) throw Error("Failed to load " + file.filename().string() + ": " + ec.message());
    return std::shared_ptr<Store>(new Store(file, json::object()));
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  if (!in || !(buf << in.rdbuf())) {
    // Copying zero characters sets the stream's fail bit, so an empty file lands here too; it
    // counts as an empty store, while other read failures throw.
    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec)
      return std::shared_ptr<Store>(new Store(file, json::object()));
    throw Error("Failed to load " + file.filename().string() + ": cannot read the file");
  }
  std::string text = buf.str();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return std::shared_ptr<Store>(new Store(file, json::object()));
  json data;
  try {
    data = json::parse(text);
  } catch (const json::exception& e) {
    throw Error("Failed to load " + file.filename().string() + ": " + e.what());
  }
  if (!data.is_object()) throw Error("Failed to load " + file.filename().string() + ": not a JSON object");
  return std::shared_ptr<Store>(new Store(file, std::move(data)));
}

std::optional<json> Store::get(const std::string& key) const {
  std::lock_guard l(m_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, json value) {
  std::lock_guard l(m_);
  data_[key] = std::move(value);
}

bool Store::remove(const std::string& key) {
  std::lock_guard l(m_);
  return data_.erase(key) > 0;
}

json Store::snapshot() const {
  std::lock_guard l(m_);
  return data_;
}

void Store::save() const {
  std::string text;
  {
    // Only the text is made under the lock; readers and writers of the store do not wait for the
    // disk.
    std::lock_guard l(m_);
    text = data_.dump(2);
  }
  paths::write_file_atomic(path_, text);
}

std::shared_ptr<Store> Stores::open(const std::string& name) {
  // A name such as "../x" is refused, so the file is always directly inside the app data folder.
  if (!paths::is_plain_component(name)) throw Error("Invalid store name: " + name);
  // Held during the load as well, so two first calls for one name cannot end up with two separate
  // stores.
  std::lock_guard l(m_);
  if (auto it = open_.find(name); it != open_.end()) return it->second;
  auto store = Store::load(app_data_() / name);
  open_.emplace(name, store);
  return store;
}

bool read_bool(const std::optional<json>& v, bool fallback) {
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::string> read_string(const std::optional<json>& v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::uint64_t read_u64(const std::optional<json>& v, std::uint64_t fallback) {
  if (!v) return fallback;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Reached by values stored as signed integers: 5 is returned as 5, while -1 gives the fallback.
  // A number such as 3.0 is a floating-point value and also gives the fallback.
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i >= 0 ? std::uint64_t(i) : fallback;
  }
  return fallback;
}

}  // namespace core::settings
