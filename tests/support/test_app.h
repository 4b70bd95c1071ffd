// Test fixtures shared by every module's tests: a fake shell that records events and runs
// "main thread" work on a serial thread, a temporary app data folder, and an App wired to both.
#pragma once

#include "core/app.h"
#include "runtime/runtime.h"

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct EmittedEvent {
  std::string name;
  core::json payload;
};

class FakeShell : public core::Shell {
 public:
  void emit(const std::string& event, const core::json& payload) override;
  void run_on_main(std::function<void()> fn) override { main_.post(std::move(fn)); }
  void exit(int code) override;
  void restart() override;

  std::vector<EmittedEvent> events() const;
  std::vector<std::string> event_names() const;
  int count(const std::string& name) const;
  // Waits until `name` has been emitted at least `n` times.
  bool wait_for(const std::string& name, std::chrono::milliseconds timeout, int n = 1) const;
  void clear();
  std::optional<int> exit_code() const;
  int restarts() const;
  runtime::SerialThread& main_thread() { return main_; }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  runtime::SerialThread main_;
};

// A folder under the system temp folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TestApp {
  TestApp();
  ~TestApp();
  TempDir dir;
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<FakeShell> shell;
  core::AppHandle app;
  std::filesystem::path app_data() const { return dir.path() / "appdata"; }
};

}  // namespace testsupport
