// The page's calendar commands: the permission status and its request, the calendar list, the
// meeting in progress, the upcoming meetings and the meeting-link test of one event, over the
// calendar module's access and records.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::calendar {

dispatch::CommandTable calendar_commands();

}  // namespace commands::calendar
