/*
 * Exposes the calendar module to the page. Handlers decode the arguments, and the bodies they
 * return call the module and convert its records with the to_json overloads. The permission status
 * and the meeting-link test are answered synchronously, while the others are coroutines that await
 * the module.
 */
#include "commands/calendar/calendar_commands.h"

#include "calendar/access.h"

namespace commands::calendar {

namespace {

using core::json;
using dispatch::Args;
using dispatch::Command;
using ::calendar::CalendarEvent;
using ::calendar::check_calendar_permission;
using ::calendar::get_calendars;
using ::calendar::get_current_meeting;
using ::calendar::get_upcoming_meetings;
using ::calendar::is_video_meeting;
using ::calendar::request_calendar_permission;
using ::calendar::to_json;

// Works for any record type with a to_json overload visible here. An empty vector gives [], never
// null.
template <class T>
json list_json(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

dispatch::SyncBody check_permission(const Args& a) {
  return [app = a.app()]() -> json { return to_json(check_calendar_permission(app)); };
}

dispatch::AsyncBody request_permission(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    co_return to_json(co_await request_calendar_permission(app));
  };
}

dispatch::AsyncBody calendars(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> { co_return list_json(co_await get_calendars(app)); };
}

dispatch::AsyncBody current_meeting(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    auto event = co_await get_current_meeting(app);
    // No meeting in progress is an ordinary answer, sent as null, not an error.
    co_return event ? to_json(*event) : json(nullptr);
  };
}

dispatch::AsyncBody upcoming_meetings(const Args& a) {
  // Read in this order before anything else runs, so a bad argument fails first.
  auto hours = a.opt<std::uint32_t>("hoursAhead").value_or(48);
  // Stays optional, so that an absent list reaches the module as absent and not as an empty one.
  auto ids = a.opt<std::vector<std::string>>("calendarIds");
  // With no arguments at all the page gets the video meetings of the next 48 hours; other meetings
  // need an explicit false.
  auto video_only = a.opt<bool>("videoOnly").value_or(true);
  return [app = a.app(), hours, ids, video_only]() -> runtime::Awaitable<json> {
    co_return list_json(co_await get_upcoming_meetings(app, ids, hours, video_only));
  };
}

dispatch::SyncBody video_meeting(const Args& a) {
  // The event comes whole from the caller, so this command needs neither the app handle nor
  // calendar access.
  auto event = a.get<CalendarEvent>("event");
  return [event]() -> json { return is_video_meeting(event); };
}

}  // namespace

dispatch::CommandTable calendar_commands() {
  return {
      Command::sync("check_calendar_permission", check_permission),
      Command::async("request_calendar_permission", request_permission),
      Command::async("get_calendars", calendars),
      Command::async("get_current_meeting", current_meeting),
      Command::async("get_upcoming_meetings", upcoming_meetings),
      Command::sync("is_video_meeting", video_meeting),
  };
}

}  // namespace commands::calendar
