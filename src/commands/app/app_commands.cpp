/*
 * Builds the table that maps the application core's command names to their handlers. A handler is
 * given the call's arguments and returns the body that does the work; two bodies are written here,
 * and the permission ones come from permissions.h.
 */
#include "commands/app/app_commands.h"

#include "commands/app/permissions.h"
#include "core/log.h"

namespace commands::app {

namespace {

using dispatch::Args;
using dispatch::Command;

dispatch::AsyncBody test_command(const Args&) {
  return []() -> runtime::Awaitable<core::json> {
    core::logger("ostrel")->info("[TEST] test_command called!");
    co_return "Test successful!";
  };
}

dispatch::SyncBody exit_app(const Args& a) {
  // Captures the app handle by value: the body runs after this function has returned, so it must
  // not refer to `a`.
  return [app = a.app()]() -> core::json {
    app->shell().exit(0);
    return nullptr;
  };
}

}  // namespace

dispatch::CommandTable app_commands() {
  return {
      Command::async("test_command", test_command),
      Command::sync("exit_app", exit_app),
      Command::async("check_accessibility_access", check_accessibility_access),
      Command::async("request_accessibility_access", request_accessibility_access),
      Command::async("check_microphone_access", check_microphone_access),
      Command::async("request_microphone_access", request_microphone_access),
      Command::async("check_system_audio_access", check_system_audio_access),
      Command::async("request_system_audio_access", request_system_audio_access),
  };
}

}  // namespace commands::app
