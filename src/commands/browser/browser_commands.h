// The page's command for opening web addresses, over `window::open_web_url`.
#pragma once

#include "dispatch/table.h"

namespace commands::browser {

// open_url.
dispatch::CommandTable browser_commands();

}  // namespace commands::browser
