/*
 * Serves calendars and meetings from a folder under the app data directory, and reports the state
 * of that folder as the calendar permission. The reads share one path: check the folder, load it
 * afresh on a blocking pool, then apply the caller's function to it. Nothing is cached here
 * between calls. Asking for permission creates a missing folder; until it exists, the reads throw
 * the not-granted error.
 */
#include "calendar/access.h"

#include "calendar/ics.h"
#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/time.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace calendar {

namespace fs = std::filesystem;

namespace {

const auto& log() { return core::module_logger<"calendar">(); }

// An exception while finding the path becomes an empty result, which the permission check below
// reports as Denied.
std::optional<fs::path> folder_of(const core::AppHandle& app) {
  try {
    return ics::calendars_dir(app->app_data_dir());
  } catch (const std::exception& e) {
    log()->warn("[Calendar] No app data folder: {}", core::error_text(e));
    return std::nullopt;
  }
}

std::int64_t now_ms() { return core::time::unix_millis(core::time::now()); }

// Checks the permission, then runs `read` on the blocking pool of `kind` with the calendar folder
// loaded. Listing the calendars reads the files; the meeting reads also expand their events, which
// is slower, so they have threads of their own and never hold up the listing or other commands.
template <class F>
auto read_folder(core::AppHandle app, runtime::BlockingKind kind, F read)
    -> runtime::Awaitable<std::invoke_result_t<F&, const ics::CalendarFolder&>> {
  // A folder that does not exist yet is refused like an unreadable one, before any job is queued.
  if (check_calendar_permission(app) != CalendarPermissionStatus::Granted) throw core::Error(kPermissionNotGranted);
  auto folder = *folder_of(app);
  // The job owns its path and reader, since it runs on another thread. The loaded folder is a
  // temporary that dies when `read` returns, so a reader must return values that do not point into
  // it.
  auto job = [folder, read = std::move(read)]() { return read(ics::CalendarFolder::load(folder)); };
  co_return co_await app->runtime().spawn_blocking(kind, std::move(job));
}

}  // namespace

CalendarPermissionStatus check_calendar_permission(const fs::path& folder) {
  struct stat st {};
  // Only ENOENT counts as not yet asked; other failures, such as a parent that may not be
  // searched, are Denied.
  if (::stat(folder.c_str(), &st) != 0)
    return errno == ENOENT ? CalendarPermissionStatus::NotDetermined : CalendarPermissionStatus::Denied;
  // stat also succeeds on a plain file or an unlistable directory, so opening it is the real test.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return CalendarPermissionStatus::Denied;
  ::closedir(d);
  return CalendarPermissionStatus::Granted;
}

CalendarPermissionStatus check_calendar_permission(const core::AppHandle& app) {
  auto folder = folder_of(app);
  return folder ? check_calendar_permission(*folder) : CalendarPermissionStatus::Denied;
}

runtime::Awaitable<CalendarPermissionStatus> request_calendar_permission(core::AppHandle app) {
  auto status = check_calendar_permission(app);
  log()->info("[Calendar] Current permission status before request: {}", status_variant_name(status));
  if (status == CalendarPermissionStatus::Denied || status == CalendarPermissionStatus::Restricted) {
    auto folder = folder_of(app);
    log()->info("[Calendar] Permission already denied/restricted; this system has no privacy settings to open: "
                "the calendar folder {} must be a folder this user can read",
                core::log_text(folder ? folder->string() : std::string("(none)")));
    co_return status;
  }
  if (status == CalendarPermissionStatus::Granted) co_return status;
  // Only NotDetermined gets this far, and that status requires a path from `folder_of`.
  auto folder = *folder_of(app);
  // Hands failure back as text, with an empty string for success, so the job does not throw for
  // it.
  auto create = [folder]() -> std::string {
    std::error_code ec;
    core::paths::create_private_dirs(folder, ec);
    return ec ? ec.message() : std::string();
  };
  std::string error = co_await app->runtime().spawn_blocking(std::move(create));
  if (error.empty())
    log()->info("[Calendar] Created the calendar folder {}", core::log_text(folder.string()));
  else
    log()->warn("[Calendar] Could not create the calendar folder {}: {}", core::log_text(folder.string()), error);
  // The answer comes from looking at the folder again, whatever the creation reported.
  status = check_calendar_permission(app);
  log()->info("[Calendar] Permission status after the request: {}", status_variant_name(status));
  co_return status;
}

runtime::Awaitable<std::vector<Calendar>> get_calendars(core::AppHandle app) {
  auto read = [](const ics::CalendarFolder& f) { return f.calendars(); };
  co_return co_await read_folder(std::move(app), runtime::BlockingKind::Files, std::move(read));
}

runtime::Awaitable<std::optional<CalendarEvent>> get_current_meeting(core::AppHandle app) {
  auto read = [](const ics::CalendarFolder& f) {
    // The window reaches five minutes either side of now: at 1,000,000 ms it runs from 700,000 to
    // 1,300,000. The clock is read again for the pick because expanding events takes time.
    auto around = now_ms();
    auto events = f.events(around - 300'000, around + 300'000);
    return pick_current_meeting(events, now_ms());
  };
  co_return co_await read_folder(std::move(app), runtime::BlockingKind::Calendar, std::move(read));
}

runtime::Awaitable<std::vector<CalendarEvent>> get_upcoming_meetings(core::AppHandle app,
                                                                    std::optional<std::vector<std::string>> calendar_ids,
                                                                    std::uint32_t hours_ahead, bool video_only) {
  auto read = [ids = std::move(calendar_ids), hours_ahead, video_only](const ics::CalendarFolder& f) {
    auto start = now_ms();
    // Widening to 64 bits before multiplying matters: 24 hours is 86,400,000 ms, but 1,194 hours
    // would already overflow 32 bits.
    auto events = f.events(start, start + std::int64_t(hours_ahead) * 3'600'000, ids);
    return pick_upcoming_meetings(std::move(events), video_only);
  };
  co_return co_await read_folder(std::move(app), runtime::BlockingKind::Calendar, std::move(read));
}

}  // namespace calendar
