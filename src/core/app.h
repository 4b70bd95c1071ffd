// The application handle: what every command and task receives to reach the runtime, the paths,
// the settings stores, the managed values and the shell (events, the main thread, exit).
#pragma once

#include "core/json.h"
#include "core/settings.h"
#include "runtime/runtime.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace core {

// What the application shell provides. The GTK shell implements it; tests use a fake.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event with a JSON payload to every window; must not block.
  virtual void emit(const std::string& event, const json& payload) = 0;
  // Runs `fn` on the main (GUI) thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Asks the application to exit with `code`.
  virtual void exit(int code) = 0;
  // Restarts the process.
  virtual void restart() = 0;
};

class App;
using AppHandle = std::shared_ptr<App>;

class App : public std::enable_shared_from_this<App> {
 public:
  struct Options {
    std::shared_ptr<runtime::Runtime> runtime;
    std::shared_ptr<Shell> shell;
    // Resolves the app data folder; throws core::Error. Defaults to core::paths::app_data_dir.
    std::function<std::filesystem::path()> app_data_dir;
  };

  static AppHandle create(Options opts);
  ~App();

  runtime::Runtime& runtime() { return *runtime_; }
  runtime::Executor executor() { return runtime_->executor(); }
  Shell& shell() { return *shell_; }
  settings::Stores& stores() { return stores_; }

  // The app data folder; throws core::Error with the resolver's text.
  std::filesystem::path app_data_dir() const { return app_data_(); }

  void emit(const std::string& event, const json& payload = nullptr) { shell_->emit(event, payload); }
  void run_on_main(std::function<void()> fn) { shell_->run_on_main(std::move(fn)); }

  // Registry of managed values, keyed by type. A second registration of a type changes nothing.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard l(m_);
    return managed_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard l(m_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  explicit App(Options opts);
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<Shell> shell_;
  std::function<std::filesystem::path()> app_data_;
  settings::Stores stores_;
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace core
