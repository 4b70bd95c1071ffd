// The cloud account's commands: sign-in, the stored sign-in and the workspace API, over the auth
// module's OAuth flow, token store and GraphQL client.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::auth {

dispatch::CommandTable auth_commands();

}  // namespace commands::auth
