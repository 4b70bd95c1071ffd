// The microphone probe over one PulseAudio connection kept open between passes. The connection is
// subscribed to the server's changes (its default source, sources, record streams); a pass asks
// the server again only when a change has come since the last answer, and otherwise answers what
// it found then. Its main loop runs only inside a probe, on the probe's thread and within the
// probe's time limit, so an idle program spends nothing on it between passes; the changes wait in
// the socket until then. A connection that fails, or a server address that changes, is dropped and
// made again at the next pass.
// The program's own recording keeps the default source running, so only record streams of other
// processes count; otherwise a meeting with a browser in front would never end.
#include "core/log.h"
#include "meeting_detector/log.h"
#include "meeting_detector/probes.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace meeting_detector {

namespace {

using Clock = std::chrono::steady_clock;

// What the last full query found.
struct Finding {
  bool default_source = false;  // a default source was found
  bool listed = false;          // the record streams were listed
  int others = 0;               // uncorked record streams of other processes on the default source
};

class Connection {
 public:
  explicit Connection(std::string server) : server_(std::move(server)) {
    loop_ = pa_mainloop_new();
    if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Ostrel meeting detection");
    if (ctx_) pa_context_set_subscribe_callback(ctx_, &Connection::on_change, this);
  }
  ~Connection() {
    if (ctx_) {
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& server() const { return server_; }

  // Connects without starting a server and subscribes to the changes that can alter the finding.
  bool connect(Clock::time_point deadline) {
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    bool ok = run_until(deadline, [this] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ok || pa_context_get_state(ctx_) != PA_CONTEXT_READY) return false;
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    return await(pa_context_subscribe(ctx_, mask, nullptr, nullptr), deadline);
  }

  // Handles what the server sent since the last probe; false when the connection is gone.
  bool catch_up() {
    while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
    }
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  // Whether a change came since the last full query began.
  bool changed() const { return changed_; }

  std::optional<Finding> query(Clock::time_point deadline) {
    changed_ = false;  // a change from here on asks again next time
    Finding f;
    std::string name;
    auto on_server = [](pa_context*, const pa_server_info* i, void* u) {
      if (i && i->default_source_name) *static_cast<std::string*>(u) = i->default_source_name;
    };
    std::optional<std::uint32_t> index;
    auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* u) {
      if (!eol && i) *static_cast<std::optional<std::uint32_t>*>(u) = i->index;
    };
    if (!await(pa_context_get_server_info(ctx_, on_server, &name), deadline)) return std::nullopt;
    if (name.empty() || !await(pa_context_get_source_info_by_name(ctx_, name.c_str(), on_source, &index), deadline) ||
        !index)
      return f;  // no default source
    f.default_source = true;
    struct Streams {
      std::uint32_t source;
      std::string self;
      bool done = false;
      int others = 0;
    } s{*index, std::to_string(::getpid())};
    auto on_output = [](pa_context*, const pa_source_output_info* i, int eol, void* u) {
      auto& s = *static_cast<Streams*>(u);
      if (eol) {
        s.done = eol > 0;
        return;
      }
      if (!i || i->source != s.source || i->corked) return;
      const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      if (pid && s.self == pid) return;
      ++s.others;
    };
    if (!await(pa_context_get_source_output_info_list(ctx_, on_output, &s), deadline)) return std::nullopt;
    f.listed = s.done;
    f.others = s.others;
    if (!f.listed) changed_ = true;  // a list the server cut short is asked for again
    return f;
  }

 private:
  static void on_change(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* u) {
    static_cast<Connection*>(u)->changed_ = true;
  }

  // Runs the loop until `done` holds; false when the time is up or the loop failed.
  bool run_until(Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }

  // Waits for an operation; false when it did not complete in time.
  bool await(pa_operation* op, Clock::time_point deadline) {
    if (!op) return false;
    bool ok = run_until(deadline, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  std::string server_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool changed_ = true;
};

// The server the client library would connect to: the one named in the environment, if any.
std::string server_address() {
  const char* s = std::getenv("PULSE_SERVER");
  return s ? s : "";
}

}  // namespace

bool is_audio_input_running(const ProbeConfig& c) {
  // Probes may run on several threads at once: the connection serves one at a time. It lives as
  // long as the process (never destroyed, so a pass still running at exit finds it whole).
  struct Kept {
    std::mutex mutex;
    std::unique_ptr<Connection> pa;
    Finding last;
  };
  static auto& kept = *new Kept;
  auto& pa = kept.pa;
  auto& last = kept.last;
  const auto deadline = Clock::now() + c.query_timeout;
  std::lock_guard lock(kept.mutex);
  if (pa && (pa->server() != server_address() || !pa->catch_up())) pa.reset();
  if (!pa) {
    pa = std::make_unique<Connection>(server_address());
    if (!pa->connect(deadline)) pa.reset();
  }
  if (pa && pa->changed()) {
    if (auto f = pa->query(deadline))
      last = *f;
    else
      pa.reset();  // an unanswered query leaves the connection in an unknown state
  }
  if (!pa || !last.default_source) {
    log()->debug("[MeetingDetect] No default input device found");
    return false;
  }
  if (!last.listed) {
    log()->debug("[MeetingDetect] Failed to get running status");
    return false;
  }
  log()->debug("[MeetingDetect] Audio input running: {}", last.others > 0);
  return last.others > 0;
}

}  // namespace meeting_detector
