// Process start-up: logging, the runtime, the shell, the dispatcher and the one-time setup step.
#pragma once

#include "core/app.h"
#include "lib/dispatch.h"
#include "state/app_state.h"

namespace ostrel {

// The program's entry: builds and runs the application; returns the exit status.
int run();

// Installs the bodies of every command that this build provides.
void register_commands(dispatch::Dispatcher& d);

// The setup step, run once before the first command: creates the application state, registers it
// behind its mutex and registers the empty sign-in slot.
void setup(const core::AppHandle& app, const state::SessionMachineFactory& make_machine);

}  // namespace ostrel
