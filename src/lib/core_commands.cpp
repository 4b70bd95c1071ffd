/*
 * Installs two small command bodies: one answers with a fixed text, the other asks the shell to
 * exit with status 0.
 */
#include "lib/core_commands.h"

#include "core/log.h"

namespace ostrel {

void register_core_commands(dispatch::Dispatcher& d) {
  d.on_async("test_command", [](const dispatch::Args&) -> dispatch::AsyncBody {
    return []() -> runtime::Awaitable<core::json> {
      core::logger("ostrel")->info("[TEST] test_command called!");
      co_return "Test successful!";
    };
  });
  d.on_sync("exit_app", [](const dispatch::Args& a) -> dispatch::SyncBody {
    auto app = a.app();
    // The copied handle keeps the body independent of the arguments' lifetime.
    return [app]() -> core::json {
      app->shell().exit(0);
      return nullptr;
    };
  });
}

}  // namespace ostrel
