// The cloud account's commands: sign-in, the stored sign-in and the workspace API.
#pragma once

#include "dispatch/dispatch.h"

namespace auth {

void register_auth_commands(dispatch::Dispatcher& d);

}  // namespace auth
