// Calendar access: the permission status that gates every read (the calendar folder exists and
// can be read), its request (which creates the folder: no dialog exists here), and the three reads
// of the calendar folder, each on a blocking pool of the runtime (the meeting reads on the
// calendar kind's own threads).
#pragma once

#include "calendar/calendar.h"
#include "core/app.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calendar {

inline constexpr const char* kPermissionNotGranted = "Calendar permission not granted";

// Granted when `folder` is a folder that can be read, NotDetermined when it does not exist,
// Denied when it cannot be read. Never fails.
CalendarPermissionStatus check_calendar_permission(const std::filesystem::path& folder);
// The status of the calendar folder of the app data folder (Denied when that cannot be resolved).
CalendarPermissionStatus check_calendar_permission(const core::AppHandle& app);

// NotDetermined: creates the calendar folder and answers the new status. Any other status is
// answered as it is. Never fails.
runtime::Awaitable<CalendarPermissionStatus> request_calendar_permission(core::AppHandle app);

// The reads fail with kPermissionNotGranted unless the status is Granted.
runtime::Awaitable<std::vector<Calendar>> get_calendars(core::AppHandle app);
// The video meeting in progress now, looked for among the events within 300 s of now.
runtime::Awaitable<std::optional<CalendarEvent>> get_current_meeting(core::AppHandle app);
// The events from now to `hours_ahead` hours ahead in the given calendars (all when absent),
// without all-day events (and without non-video events when `video_only`), sorted by start.
runtime::Awaitable<std::vector<CalendarEvent>> get_upcoming_meetings(core::AppHandle app,
                                                                    std::optional<std::vector<std::string>> calendar_ids,
                                                                    std::uint32_t hours_ahead, bool video_only);

}  // namespace calendar
