/*
 * Handlers that steer the running recording. A handler decodes its arguments and fetches the
 * shared state as soon as it is called, then returns a lambda with its own copies, whose coroutine
 * does the work later. Starting, stopping, pausing and setting a mute flag go on to the recorder
 * together with the state's mutex; status, current id, mute queries and the window flag are
 * handled here under that mutex. The sample rate lives apart from this state, in the app's store.
 */
#include "commands/recording/handlers.h"
#include "commands/recording/log.h"

#include "core/log.h"
#include "db/database.h"
#include "recorder/recorder.h"
#include "state/app_state.h"

#include <fmt/format.h>

#include <vector>

namespace dispatch {

// Takes a context in two shapes, an array of its values in the order read below or an object with
// camelCase keys, and fills the same struct from either.
recorder::MeetingContext Decoder<recorder::MeetingContext>::decode(const json& v) {
  recorder::MeetingContext c;
  if (v.is_array()) {
    // Checked before any index is used, so v[0] to v[5] exist; an array of five or seven values is
    // refused whole.
    if (v.size() != 6)
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct MeetingContext with 6 elements");
    c.event_id = Decoder<std::string>::decode(v[0]);
    c.event_title = Decoder<std::string>::decode(v[1]);
    c.start_time = Decoder<std::int64_t>::decode(v[2]);
    c.end_time = Decoder<std::int64_t>::decode(v[3]);
    c.attendees = Decoder<std::vector<std::string>>::decode(v[4]);
    c.meeting_url = Decoder<std::optional<std::string>>::decode(v[5]);
    return c;
  }
  if (!v.is_object()) throw DecodeError("invalid type: " + core::describe_json(v) + ", expected struct MeetingContext");
  c.event_id = field<std::string>(v, "eventId");
  c.event_title = field<std::string>(v, "eventTitle");
  c.start_time = field<std::int64_t>(v, "startTime");
  c.end_time = field<std::int64_t>(v, "endTime");
  c.attendees = field<std::vector<std::string>>(v, "attendees");
  c.meeting_url = field<std::optional<std::string>>(v, "meetingUrl");
  return c;
}

}  // namespace dispatch

namespace commands::recording {

namespace {

// The pointers come in by value, so the coroutine's own frame keeps the state and the database
// alive while the stop is awaited.
runtime::Awaitable<core::json> stop_and_answer(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                               core::AppHandle app) {
  log()->info("[STOP] Stop recording command called");
  // The stop itself succeeds also when saving failed: the page heard of that failure when it
  // happened ("recording-save-failed"), and callers go on with the recording's notes after a stop.
  auto stopping = recorder::stop(std::move(st), std::move(db), std::move(app), {.lock_limit = state::kStopLockTimeout});
  auto stopped = co_await std::move(stopping);
  if (stopped.save_failure)
    log()->error("[STOP] Recording stopped; its audio could not all be saved: {} ({:.1f} s kept)",
                 stopped.save_failure->error, stopped.save_failure->saved_seconds);
  co_return nullptr;
}

// Unlike the stop, this passes the recorder's own result back as the answer; an error it throws
// reaches the caller unchanged.
runtime::Awaitable<core::json> start_and_answer(std::shared_ptr<state::StateMutex> st, std::shared_ptr<db::Database> db,
                                                core::AppHandle app, recorder::StartRequest req) {
  auto starting = recorder::start(std::move(st), std::move(db), std::move(app), std::move(req));
  co_return co_await std::move(starting);
}

// The error text in set_sample_rate spells these rates out again, so a change here needs the same
// change there.
constexpr std::uint32_t kRates[] = {16000, 22050, 44100, 48000};

}  // namespace

using Aw = runtime::Awaitable<core::json>;

// Device ids and meeting context are read as optional, the two mute flags as required. Decoding
// happens before the body is built, so a malformed argument fails the call before the recorder is
// touched.
AsyncBody start_recording(const Args& a) {
  recorder::StartRequest req;
  req.mic = a.opt<std::string>("micDeviceId");
  req.spk = a.opt<std::string>("speakerDeviceId");
  req.mic_muted = a.get<bool>("micMuted");
  req.spk_muted = a.get<bool>("speakerMuted");
  req.ctx = a.opt<recorder::MeetingContext>("meetingContext");
  auto st = a.inject<state::StateMutex>("state");
  auto db = a.inject<db::Database>("db");
  return [=, app = a.app()]() -> Aw { return start_and_answer(st, db, app, req); };
}

AsyncBody stop_recording(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  auto db = a.inject<db::Database>("db");
  return [=, app = a.app()]() -> Aw { return stop_and_answer(st, db, app); };
}

namespace {

// Shared by pause_recording and resume_recording, which differ only in the flag handed to the
// recorder.
AsyncBody pause_or_resume_command(const Args& a, bool pause) {
  auto st = a.inject<state::StateMutex>("state");
  return [=, app = a.app()]() -> Aw {
    auto changing = recorder::pause_or_resume(st, app, pause);
    co_await std::move(changing);
    co_return nullptr;
  };
}

AsyncBody set_muted(const Args& a, bool mic) {
  auto muted = a.get<bool>("muted");
  auto st = a.inject<state::StateMutex>("state");
  return [=]() -> Aw {
    auto muting = recorder::set_muted(st, mic, muted);
    co_await std::move(muting);
    co_return nullptr;
  };
}

AsyncBody get_muted(const Args& a, bool mic) {
  auto st = a.inject<state::StateMutex>("state");
  return [=]() -> Aw {
    // The guard lives until the coroutine returns, so the lock stays held while the microphone's
    // answer is awaited. The speaker's flag is read straight from the state.
    auto g = co_await st->lock();
    if (mic) co_return co_await g->is_mic_muted();
    co_return g->speaker_muted->get();
  };
}

}  // namespace

AsyncBody pause_recording(const Args& a) { return pause_or_resume_command(a, true); }
AsyncBody resume_recording(const Args& a) { return pause_or_resume_command(a, false); }

namespace {

// The status as the state holds it; all false and no session when the state could not be read.
core::json recording_status(const state::AppState* s) {
  core::json out{{"is_recording", false}, {"is_paused", false}, {"session_id", nullptr}};
  if (!s) return out;
  // The id is read once and decides both fields: a recording counts as running exactly when an id
  // is set, so session_id is non-null only together with is_recording.
  auto id = s->current_recording_id->get();
  out["is_recording"] = id.has_value();
  out["is_paused"] = s->is_paused->get();
  if (id) out["session_id"] = *id;
  return out;
}

}  // namespace

std::optional<core::json> get_recording_status_at_once(const Args& a) {
  auto g = a.inject<state::StateMutex>("state")->try_lock();
  if (!g) return std::nullopt;
  // One star reaches the guard, the next the state it protects. The pointer is good only while g
  // holds the lock, which it does until the status has been built.
  return recording_status(&**g);
}

// Waits for the lock no longer than kStatusLockTimeout. After that the null state gives the idle
// status instead of an error.
AsyncBody get_recording_status(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  return [st]() -> Aw {
    auto g = co_await st->lock_for(state::kStatusLockTimeout);
    co_return recording_status(g ? &**g : nullptr);
  };
}

// Null stands for two cases: no recording is running, or the lock was not obtained in time.
AsyncBody get_current_recording_id(const Args& a) {
  auto st = a.inject<state::StateMutex>("state");
  return [st]() -> Aw {
    auto g = co_await st->lock_for(state::kStatusLockTimeout);
    if (!g) co_return nullptr;
    auto id = (*g)->current_recording_id->get();
    co_return id ? core::json(*id) : core::json(nullptr);
  };
}

AsyncBody set_mic_muted(const Args& a) { return set_muted(a, true); }
AsyncBody set_speaker_muted(const Args& a) { return set_muted(a, false); }
AsyncBody get_mic_muted(const Args& a) { return get_muted(a, true); }
AsyncBody get_speaker_muted(const Args& a) { return get_muted(a, false); }

AsyncBody set_sample_rate(const Args& a) {
  auto rate = a.get<std::uint32_t>("rate");
  return [rate, app = a.app()]() -> Aw {
    // Tested before the store is opened, so a refused rate such as 32000 leaves the stored one as
    // it was, while 44100 goes on to be saved.
    if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates))
      throw core::Error(fmt::format("Invalid sample rate: {}. Valid rates: [16000, 22050, 44100, 48000]", rate));
    auto store = app->stores().open();
    store->set("audio_sample_rate", rate);
    store->save();
    log()->info("Audio sample rate set to: {} Hz", rate);
    co_return nullptr;
  };
}

AsyncBody get_sample_rate(const Args& a) {
  return [app = a.app()]() -> Aw {
    auto v = app->stores().open()->get("audio_sample_rate");
    // The answer when nothing usable is stored: the key is absent, or its value is negative,
    // fractional or not a number.
    std::uint32_t rate = 16000;
    // A signed integer counts too as long as it is not negative: 48000 is returned however it is
    // held, while -1 or 44100.5 leaves the default.
    if (v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)))
      rate = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    co_return rate;
  };
}

// The body reads its captured flag after waiting for the lock. Captures live in the lambda object,
// not in the coroutine's frame, so that object must outlive the run.
AsyncBody set_window_manually_shown(const Args& a) {
  auto shown = a.get<bool>("manuallyShown");
  auto st = a.inject<state::StateMutex>("state");
  return [=]() -> Aw {
    auto g = co_await st->lock();
    g->window_manually_shown->set(shown);
    co_return nullptr;
  };
}

}  // namespace commands::recording
