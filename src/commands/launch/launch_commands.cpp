/*
 * Offers launch at login to the page as two asynchronous commands that leave the work to
 * `window::autostart`.
 */
#include "commands/launch/launch_commands.h"

#include "core/log.h"
#include "dispatch/dispatch.h"
#include "window/autostart.h"

namespace commands::launch {

namespace autostart = ::window::autostart;

namespace {

const auto& log() { return core::module_logger<"commands::launch">(); }

dispatch::AsyncBody set_auto_launch_command(const dispatch::Args& a) {
  // Read before the body is returned, so the body holds a plain bool and does not depend on the
  // arguments outliving this call.
  auto on = a.get<bool>("enabled");
  return [on]() -> runtime::Awaitable<core::json> {
    // Each log line follows its call, so an exception from enable or disable skips the success
    // message.
    if (on) {
      autostart::enable();
      log()->info("[AutoLaunch] Enabled auto-launch at login");
    } else {
      autostart::disable();
      log()->info("[AutoLaunch] Disabled auto-launch at login");
    }
    co_return nullptr;
  };
}

dispatch::AsyncBody is_auto_launch_enabled_command(const dispatch::Args&) {
  return []() -> runtime::Awaitable<core::json> { co_return autostart::is_enabled(); };
}

}  // namespace

dispatch::CommandTable launch_commands() {
  return {
      dispatch::Command::async("set_auto_launch", set_auto_launch_command),
      dispatch::Command::async("is_auto_launch_enabled", is_auto_launch_enabled_command),
  };
}

}  // namespace commands::launch
