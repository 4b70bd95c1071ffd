// The page's window commands: the bar's height and width and its notch mode (synchronous, on the
// main thread inside the call), opening the secondary windows, showing, hiding and toggling the
// main window, content protection and menu-bar mode (asynchronous, carried over to the main
// thread), all over the window module.
#pragma once

#include "dispatch/table.h"

namespace commands::window {

// The window, notch, content-protection and menu-bar-mode commands.
dispatch::CommandTable window_commands();

}  // namespace commands::window
