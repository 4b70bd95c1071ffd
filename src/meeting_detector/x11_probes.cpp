// The probes that ask the X server (EWMH): the frontmost application, the window titles of the
// Zoom and Teams clients, and whether the display answers at all. Each reply is awaited with a
// deadline, so a stalled server costs one bounded wait and a negative finding. XCB reports a
// request's error with its reply, so no process-wide Xlib error handler is touched (the GTK shell
// owns that).
#include "core/log.h"
#include "meeting_detector/log.h"
#include "meeting_detector/probes.h"
#include "meeting_detector/proc.h"
#include "meeting_detector/rules.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace meeting_detector {

namespace {

using Clock = std::chrono::steady_clock;

std::string display_text(const ProbeConfig& c) {
  const char* env = std::getenv("DISPLAY");
  return c.display.empty() ? (env ? env : "") : c.display;
}

// The connection the probes keep between passes (a pass every few seconds would otherwise connect,
// authenticate and set up anew each time): made on first use, kept while the server answers, and
// ended by any failure or a reply that does not come in time, so the next probe connects afresh.
// One probe uses it at a time; a probe that finds it in use makes a connection of its own.
struct KeptConnection {
  std::mutex in_use;
  xcb_connection_t* conn = nullptr;
  std::string display;
  xcb_window_t root = 0;
};

KeptConnection& kept() {
  static auto& k = *new KeptConnection;  // never destroyed: a pass may still run at exit
  return k;
}

class XConnection {
 public:
  explicit XConnection(const ProbeConfig& c) : deadline_(Clock::now() + c.query_timeout) {
    const auto display = display_text(c);
    auto& k = kept();
    if (k.in_use.try_lock()) {
      kept_ = &k;
      if (k.conn && (k.display != display || !still_open(k.conn))) drop();
      if (k.conn) {
        conn_ = k.conn;
        root_ = k.root;
        return;
      }
    }
    open(c);
    if (kept_ && ok()) {
      k.conn = conn_;
      k.display = display;
      k.root = root_;
    }
  }
  ~XConnection() {
    if (!kept_) {
      xcb_disconnect(conn_);
      return;
    }
    if (conn_ != kept_->conn) xcb_disconnect(conn_);  // one that never set up: nothing to keep
    else if (failed_) drop();
    kept_->in_use.unlock();
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool ok() const { return root_ != 0; }
  xcb_window_t root() const { return root_; }

  // The reply to request `seq` (malloc'd), or null on an error or when the time is up.
  void* reply(unsigned seq) {
    xcb_flush(conn_);
    for (;;) {
      void* r = nullptr;
      xcb_generic_error_t* e = nullptr;
      if (xcb_poll_for_reply(conn_, seq, &r, &e)) {
        std::free(e);
        return r;
      }
      if (xcb_connection_has_error(conn_)) return fail();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return fail();
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // Interns every name in one round trip.
  std::map<std::string, xcb_atom_t> atoms(std::initializer_list<const char*> names) {
    std::vector<std::pair<const char*, unsigned>> pending;
    for (const char* n : names)
      pending.push_back({n, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(n)), n).sequence});
    std::map<std::string, xcb_atom_t> out;
    for (auto& [n, seq] : pending) {
      auto* r = static_cast<xcb_intern_atom_reply_t*>(reply(seq));
      out[n] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
      std::free(r);
    }
    return out;
  }

  unsigned ask(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    return xcb_get_property(conn_, 0, w, property, type, 0, 1 << 16).sequence;
  }
  // The value of a property asked for with `ask`; none when it is missing or the request failed.
  std::optional<std::string> value(unsigned seq) {
    auto* r = static_cast<xcb_get_property_reply_t*>(reply(seq));
    std::optional<std::string> out;
    if (r && r->type != XCB_ATOM_NONE)
      out.emplace(static_cast<const char*>(xcb_get_property_value(r)),
                  static_cast<std::size_t>(xcb_get_property_value_length(r)) * (r->format / 8));
    std::free(r);
    return out;
  }

 private:
  void open(const ProbeConfig& c) {
    int screen = 0;
    conn_ = xcb_connect(c.display.empty() ? nullptr : c.display.c_str(), &screen);
    if (xcb_connection_has_error(conn_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root_ = it.data->root;
  }
  // Takes what the server sent unasked (no events are selected; a keyboard mapping change still
  // comes to every client) and answers whether the connection is still whole: a server that has
  // gone shows here as the end of its socket.
  static bool still_open(xcb_connection_t* conn) {
    while (auto* ev = xcb_poll_for_event(conn)) std::free(ev);
    return !xcb_connection_has_error(conn);
  }
  void drop() {
    xcb_disconnect(kept_->conn);
    if (conn_ == kept_->conn) conn_ = nullptr;
    kept_->conn = nullptr;
    kept_->root = 0;
  }
  void* fail() {
    failed_ = true;
    return nullptr;
  }

  Clock::time_point deadline_;
  KeptConnection* kept_ = nullptr;  // held while this probe runs, when it was free
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool failed_ = false;
};

std::optional<std::uint32_t> first_card32(const std::optional<std::string>& v) {
  if (!v || v->size() < 4) return std::nullopt;
  std::uint32_t x;
  std::memcpy(&x, v->data(), 4);
  return x;
}

struct ClientWindow {
  xcb_window_t window;
  std::string process;
};

// The managed windows with the names of the processes behind them, in stacking-list order.
std::optional<std::vector<ClientWindow>> client_windows(XConnection& x, const ProbeConfig& c,
                                                         std::map<std::string, xcb_atom_t>& a) {
  auto list = x.value(x.ask(x.root(), a["_NET_CLIENT_LIST"], XCB_ATOM_WINDOW));
  if (!list) return std::nullopt;
  std::vector<xcb_window_t> windows(list->size() / 4);
  std::memcpy(windows.data(), list->data(), windows.size() * 4);
  std::vector<unsigned> asks;
  for (auto w : windows) asks.push_back(x.ask(w, a["_NET_WM_PID"], XCB_ATOM_CARDINAL));
  std::vector<ClientWindow> out;
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (auto pid = first_card32(x.value(asks[i])))
      out.push_back({windows[i], proc::process_name(c.proc, static_cast<pid_t>(*pid))});
  return out;
}

// The titles of `process`'s windows, joined by ", ".
std::string titles_of(XConnection& x, const std::vector<ClientWindow>& windows, const std::string& process,
                      std::map<std::string, xcb_atom_t>& a) {
  std::vector<std::pair<unsigned, unsigned>> asks;
  for (const auto& w : windows)
    if (w.process == process)
      asks.push_back({x.ask(w.window, a["_NET_WM_NAME"], a["UTF8_STRING"]),
                      x.ask(w.window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY)});
  std::string out;
  for (auto& [utf8, legacy] : asks) {
    auto title = x.value(utf8);
    auto old = x.value(legacy);
    if (!title) title = old;
    if (!out.empty()) out += ", ";
    out += title.value_or("");
  }
  return out;
}

}  // namespace

std::optional<std::string> is_meeting_app_frontmost(const ProbeConfig& c) {
  // The detection loop asks every few seconds: a missing display is reported once, and again only
  // after the display has answered in between.
  static std::atomic<bool> display_missing{false};
  XConnection x(c);
  if (!x.ok()) {
    if (!display_missing.exchange(true))
      log()->error("[MeetingDetect] Failed to run frontmost app check: cannot open X display \"{}\" (reported once "
                   "until the display answers)",
                   core::log_text(display_text(c)));
    else
      log()->debug("[MeetingDetect] Frontmost app check skipped: still no X display");
    return std::nullopt;
  }
  display_missing.store(false);
  auto a = x.atoms({"_NET_ACTIVE_WINDOW", "_NET_WM_PID"});
  auto active = first_card32(x.value(x.ask(x.root(), a["_NET_ACTIVE_WINDOW"], XCB_ATOM_WINDOW)));
  if (!active) {
    log()->warn("[MeetingDetect] Frontmost app check failed: the display names no active window");
    return std::nullopt;
  }
  std::string name;
  if (*active != 0)
    if (auto pid = first_card32(x.value(x.ask(*active, a["_NET_WM_PID"], XCB_ATOM_CARDINAL))))
      name = trim(proc::process_name(c.proc, static_cast<pid_t>(*pid)));
  log()->debug("[MeetingDetect] Frontmost app: {}", core::log_text(name));
  if (name.empty()) return std::nullopt;
  if (auto app = match_meeting_app(name)) return app;
  if (is_browser(name)) return name;
  return std::nullopt;
}

std::optional<AdvancedHit> detect_advanced(const ProbeConfig& c) {
  XConnection x(c);
  if (!x.ok()) return std::nullopt;
  auto a = x.atoms({"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"});
  auto windows = client_windows(x, c, a);
  if (!windows) return std::nullopt;
  std::string names;
  for (const auto& w : *windows) names += (names.empty() ? "" : ", ") + w.process;
  // A browser's front-tab address would come first (match_meeting_url), but no Linux facility
  // gives it: browser hits never happen here and the window titles decide.
  auto has = [&](const char* process) { return names.find(process) != std::string::npos; };
  if (has(kZoomProcess) && zoom_titles_show_meeting(titles_of(x, *windows, kZoomProcess, a)))
    return AdvancedHit{"Zoom", std::nullopt, "window_title"};
  for (const char* teams : {kTeamsProcess, kTeamsLinuxProcess})
    if (has(teams) && teams_titles_show_meeting(titles_of(x, *windows, teams, a)))
      return AdvancedHit{"Microsoft Teams", std::nullopt, "window_title"};
  return std::nullopt;
}

bool check_automation_permission(const ProbeConfig& c) {
  XConnection x(c);
  if (!x.ok() || x.atoms({"_NET_CLIENT_LIST"})["_NET_CLIENT_LIST"] == XCB_ATOM_NONE) {
    log()->error("[MeetingDetect] Failed to check Automation permission: X display \"{}\" does not answer",
                 core::log_text(display_text(c)));
    return false;
  }
  return true;
}

bool x_display_reachable(const ProbeConfig& c) { return XConnection(c).ok(); }

void request_automation_permission() {
  log()->info("[MeetingDetect] No permission to grant on this system: the window queries need only the X display");
}

}  // namespace meeting_detector
