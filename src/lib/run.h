// Process start-up: logging, the runtime, the shell, the dispatcher and the one-time setup step.
#pragma once

#include "core/app.h"
#include "dispatch/dispatch.h"
#include "state/app_state.h"
#include "window/window_system.h"

namespace shell {
class Bridge;
}

namespace ostrel {

// The program's entry: builds and runs the application; returns the exit status.
int run();

// Every module's command table, one after the other: each command this build provides, with its
// body, named in its module's table alone.
dispatch::CommandTable command_tables();

// Installs every command of `command_tables` and registers the recording stopper the exit path
// calls.
void register_commands(dispatch::Dispatcher& d);

// Installs the plug-in operations that modules provide (the updater) on the shell's bridge.
void install_plugins(shell::Bridge& bridge);

// The shell's parts of the setup step. Each may be empty (headless runs and tests).
struct SetupHooks {
  // Places "main" at the top centre; throws core::Error, which is only logged.
  std::function<void()> place_main_window;
  // Called with the menu-bar-mode mirror; hides "main" when it is true.
  std::function<void(bool)> apply_menu_bar_mode;
  // Builds the tray; throws core::Error, which fails the setup step.
  std::function<void()> build_tray;
};

// The setup step, run once before the first command, in this order: place "main", create the
// application state, open the database (registering it and starting its tasks only when it
// opened), apply menu-bar mode, register the state behind its mutex, register the empty sign-in
// slot, build the tray.
void setup(const core::AppHandle& app, const state::SessionMachineFactory& make_machine, const SetupHooks& hooks = {});

// The shell's hooks over a window system: place "main", hide it in menu-bar mode, build the tray.
SetupHooks shell_setup_hooks(const std::shared_ptr<window::WindowSystem>& ws, std::function<void()> build_tray);

// Opens the recordings database into `st` and the registry; logs and leaves both empty on failure.
void open_database_step(const core::AppHandle& app, state::AppState& st);

}  // namespace ostrel

namespace dispatch {

// Every command the page may call, with its kind: the names and kinds of `ostrel::command_tables`,
// in that order.
const std::vector<CommandInfo>& command_table();

}  // namespace dispatch
