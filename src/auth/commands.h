// The cloud account's commands: sign-in, the stored sign-in and the workspace API.
#pragma once

#include "dispatch/dispatch.h"

namespace auth {

dispatch::CommandTable auth_commands();

}  // namespace auth
