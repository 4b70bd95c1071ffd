// A test application over a fake window system, with a dispatcher for the window commands
// (commands/window) that their tests install.
#pragma once

#include "dispatch/dispatch.h"
#include "state/app_state.h"
#include "support/commands.h"
#include "support/test_app.h"
#include "window/fake_window_system.h"
#include "window/window.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace windowtest {

using namespace std::chrono_literals;

class IdleMachine : public state::SessionMachine {
 public:
  runtime::Awaitable<void> handle(state::SessionEvent) override { co_return; }
  state::SessionState state() const override { return state::SessionState::Idle; }
};

struct WindowFixture : ::testing::Test, testsupport::CommandCalls<WindowFixture> {
  testsupport::TestApp t;
  std::shared_ptr<window::FakeWindowSystem> ws = std::make_shared<window::FakeWindowSystem>();
  dispatch::Dispatcher d{t.app};

  WindowFixture() {
    t.app->manage<window::WindowSystem>(ws);
  }
  // Command tasks and tray tasks may still hold the application for a moment after answering; the
  // last holder must not be a runtime thread, which would then join itself.
  ~WindowFixture() override {
    if (t.app->try_state<state::StateMutex>()) return;  // the state keeps the application alive
    for (int i = 0; i < 300 && t.app.use_count() > 2; ++i) std::this_thread::sleep_for(10ms);
  }
  void add_state() {
    auto st = state::AppState::create(t.app, [](const core::AppHandle&) { return std::make_unique<IdleMachine>(); });
    t.app->manage(std::make_shared<state::StateMutex>(std::move(st)));
  }
  // Runs on the fake main thread and waits, as the shell does for its own main-thread work.
  void on_main(const std::function<void()>& fn) { t.shell->main_thread().run_and_wait(fn); }
};

}  // namespace windowtest
