// The microphone probe: a short PulseAudio conversation on a private main loop, bounded in time.
// The program's own recording keeps the default source running, so only record streams of other
// processes count; otherwise a meeting with a browser in front would never end.
#include "core/log.h"
#include "meeting_detector/log.h"
#include "meeting_detector/probes.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace meeting_detector {

namespace {

using Clock = std::chrono::steady_clock;

class Conversation {
 public:
  explicit Conversation(std::chrono::milliseconds limit) : deadline_(Clock::now() + limit) {
    loop_ = pa_mainloop_new();
    if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Ostrel meeting detection");
  }
  ~Conversation() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  // Connects without starting a server.
  bool connect() {
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    bool ok = run_until([this] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    return ok && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  // Runs the loop until `done` holds; false when the time is up or the loop failed.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }
  // Waits for an operation; false when it did not complete in time.
  bool await(pa_operation* op) {
    if (!op) return false;
    bool ok = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }
  pa_context* ctx() { return ctx_; }

 private:
  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

struct Query {
  std::string default_source;
  std::optional<std::uint32_t> source_index;
  bool list_done = false;
  int others = 0;  // uncorked record streams of other processes on the default source
};

bool default_source(Conversation& pa, Query& q) {
  auto on_server = [](pa_context*, const pa_server_info* i, void* u) {
    if (i && i->default_source_name) static_cast<Query*>(u)->default_source = i->default_source_name;
  };
  if (!pa.await(pa_context_get_server_info(pa.ctx(), on_server, &q)) || q.default_source.empty()) return false;
  auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* u) {
    if (!eol && i) static_cast<Query*>(u)->source_index = i->index;
  };
  return pa.await(pa_context_get_source_info_by_name(pa.ctx(), q.default_source.c_str(), on_source, &q)) &&
         q.source_index;
}

}  // namespace

bool is_audio_input_running(const ProbeConfig& c) {
  Conversation pa(c.query_timeout);
  Query q;
  if (!pa.connect() || !default_source(pa, q)) {
    log()->debug("[MeetingDetect] No default input device found");
    return false;
  }
  auto on_output = [](pa_context*, const pa_source_output_info* i, int eol, void* u) {
    auto& q = *static_cast<Query*>(u);
    if (eol) {
      q.list_done = eol > 0;
      return;
    }
    if (!i || i->source != *q.source_index || i->corked) return;
    const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid && std::to_string(::getpid()) == pid) return;
    ++q.others;
  };
  if (!pa.await(pa_context_get_source_output_info_list(pa.ctx(), on_output, &q)) || !q.list_done) {
    log()->debug("[MeetingDetect] Failed to get running status");
    return false;
  }
  log()->debug("[MeetingDetect] Audio input running: {}", q.others > 0);
  return q.others > 0;
}

}  // namespace meeting_detector
