/*
 * Records what an app tells its shell, so that tests can inspect it or wait for it from another
 * thread. One mutex guards the events, exit code and restart count, and getters return copies. The
 * app fixture joins this shell to a runtime and a temporary data folder.
 */
#include "support/test_app.h"

#include <random>

namespace testsupport {

void FakeShell::emit(const std::string& event, const core::json& payload) {
  {
    std::lock_guard l(m_);
    events_.push_back({event, payload});
  }
  cv_.notify_all();
}

void FakeShell::exit(int code) {
  std::lock_guard l(m_);
  exit_code_ = code;
}

void FakeShell::restart() {
  std::lock_guard l(m_);
  ++restarts_;
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard l(m_);
  return events_;
}

std::vector<std::string> FakeShell::event_names() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (auto& e : events_) out.push_back(e.name);
  return out;
}

int FakeShell::count(const std::string& name) const {
  std::lock_guard l(m_);
  int n = 0;
  for (auto& e : events_) n += e.name == name;
  return n;
}

bool FakeShell::wait_for(const std::string& name, std::chrono::milliseconds timeout, int n) const {
  std::unique_lock l(m_);
  // Counts all recorded events, so ones emitted before the call count too and may end the wait at
  // once. Use clear() first to wait for new ones.
  return cv_.wait_for(l, timeout, [&] {
    int k = 0;
    for (auto& e : events_) k += e.name == name;
    return k >= n;
  });
}

void FakeShell::clear() {
  std::lock_guard l(m_);
  events_.clear();
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard l(m_);
  return exit_code_;
}

int FakeShell::restarts() const {
  std::lock_guard l(m_);
  return restarts_;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("ostrel-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp() : rt(std::make_shared<runtime::Runtime>(runtime::kDefaultWorkers, 2)), shell(std::make_shared<FakeShell>()) {
  // `dir` is declared first, so its folder already exists here; the callback keeps its own copy of
  // the path.
  auto data = app_data();
  app = core::App::create({rt, shell, [data] { return data; }});
}

// Stop the workers first: tasks still running hold the App, and must not outlive the fixture.
TestApp::~TestApp() { rt->stop(); }

}  // namespace testsupport
