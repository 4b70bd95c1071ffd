// The privacy-permission command handlers (registered from the module's table).
#pragma once

#include "dispatch/dispatch.h"

namespace commands::app {

dispatch::AsyncBody check_accessibility_access(const dispatch::Args& a);
dispatch::AsyncBody request_accessibility_access(const dispatch::Args& a);
dispatch::AsyncBody check_microphone_access(const dispatch::Args& a);
dispatch::AsyncBody request_microphone_access(const dispatch::Args& a);
dispatch::AsyncBody check_system_audio_access(const dispatch::Args& a);
dispatch::AsyncBody request_system_audio_access(const dispatch::Args& a);

}  // namespace commands::app
