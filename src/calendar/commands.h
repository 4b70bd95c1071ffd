// The page's calendar commands: the permission status and its request, the calendar list, the
// meeting in progress, the upcoming meetings and the meeting-link test of one event.
#pragma once

#include "dispatch/dispatch.h"

namespace calendar {

dispatch::CommandTable calendar_commands();

}  // namespace calendar
