// The probes against the real system: processes with chosen names holding UDP sockets and files,
// a private PulseAudio server with recording clients, and window properties on a private Xvfb.
#include "audio/pulse_server.h"
#include "meeting_detector/helpers.h"
#include "meeting_detector/pass.h"
#include "meeting_detector/probes.h"
#include "support/log_capture.h"
#include "support/test_app.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace md = meeting_detector;
using mdtest::Helper;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Polls `f` until it answers `want` or two seconds pass; answers the last value.
template <class F, class T>
auto eventually(F f, const T& want) {
  auto v = f();
  for (int i = 0; i < 40 && !(v == want); ++i) {
    std::this_thread::sleep_for(50ms);
    v = f();
  }
  return v;
}

TEST(ProcProbes, RunningMeetingAppsInTableOrderOnceEach) {
  auto apps = [] { return md::get_running_meeting_apps(); };
  EXPECT_EQ(apps(), Strings{});
  Helper slack("slack"), zoom("zoom"), slack2("Slack helper"), teams("Microsoft Teams");
  EXPECT_EQ(apps(), (Strings{"Zoom", "Microsoft Teams", "Slack"}));
  // Linux clients count once with their application, in table order.
  Helper linux_teams("teams-for-linux"), webex("CiscoCollabHost");
  EXPECT_EQ(apps(), (Strings{"Zoom", "Microsoft Teams", "Slack", "Webex"}));
}

// A process that starts under one name and takes another when told, as a launcher that runs the
// meeting client in its place does.
class Renamed {
 public:
  Renamed(const char* first, const char* then) {
    if (::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char b = 0;
      ::prctl(PR_SET_NAME, first);
      if (::write(done_[1], &b, 1) != 1 || ::read(go_[0], &b, 1) != 1) ::_exit(1);
      ::prctl(PR_SET_NAME, then);
      if (::write(done_[1], &b, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    wait_done();
  }
  ~Renamed() { mdtest::kill_and_reap(pid_); for (int fd : {go_[0], go_[1], done_[0], done_[1]}) ::close(fd); }
  void rename() {
    char b = 1;
    if (::write(go_[1], &b, 1) == 1) wait_done();
  }

 private:
  void wait_done() {
    char b;
    pollfd p{done_[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) (void)!::read(done_[0], &b, 1);
  }
  pid_t pid_ = -1;
  int go_[2] = {-1, -1}, done_[2] = {-1, -1};
};

TEST(ProcProbes, AProcessThatBecomesAMeetingAppIsSeenWithinTheNameRefresh) {
  md::ProbeConfig c;
  c.name_refresh = 300ms;
  auto apps = [&] { return md::get_running_meeting_apps(c); };
  Renamed launcher("launcher", "zoom");
  EXPECT_EQ(apps(), Strings{});
  launcher.rename();
  EXPECT_EQ(eventually(apps, Strings{"Zoom"}), Strings{"Zoom"});
}

TEST(ProcProbes, UdpSocketsOfMeetingProcessesOnMediaPorts) {
  using mdtest::tcp;
  using mdtest::udp;
  struct Case {
    const char* process;
    mdtest::Hold hold;
    std::optional<std::string> platform;
  };
  std::vector<Case> cases = {
      {"bash", udp(8801), std::nullopt},                          // not a meeting process
      {"firefox", udp(3478), "Zoom"},                             // shared with Teams: the earlier row
      {"chrome", udp(19303), "Zoom"},                             // shared with Google Meet
      {"Microsoft Teams", udp(3480), "Microsoft Teams"},          // a whole multi-word name
      {"google-chrome", udp(34781), "Zoom"},                      // ":3478" is part of ":34781"
      {"chromium", udp(8801), "Zoom"},                            // Debian's browser
      {"teams-for-linux", udp(3479), "Zoom"},                     // a Linux Teams client
      {"steamservice", udp(3478), std::nullopt},                // holds "teams" but is no client
      {"zoom", udp(19305), "Google Meet"},                        // a meeting app on another platform's port
      {"Slack", mdtest::udp6(22466), "Slack"},                       // IPv6
      {"zoom", tcp(8801), std::nullopt},             // TCP does not count
      {"firefox", udp(40000), std::nullopt},                      // no media port
  };
  EXPECT_EQ(md::detect_meeting_network(), std::nullopt);
  for (const auto& c : cases) {
    Helper h(c.process, c.hold);
    EXPECT_EQ(md::detect_meeting_network(), c.platform) << c.process << " " << c.hold.port;
  }
  // Rows are the outer loop: a Webex socket listed first still loses to a later Zoom one.
  Helper webex("firefox", udp(5004)), zoom("zoom", udp(8803));
  EXPECT_EQ(md::detect_meeting_network(), "Zoom");
}

TEST(ProcProbes, CameraHeldByAnotherProcess) {
  testsupport::TempDir dir;
  auto device = (dir.path() / "video0").string();
  std::ofstream(device) << "";
  md::ProbeConfig c;
  c.camera_glob = (dir.path() / "video*").string();
  EXPECT_FALSE(md::is_camera_in_use(c));
  {
    std::ifstream mine(device);  // this program's own use does not count
    EXPECT_FALSE(md::is_camera_in_use(c));
  }
  testsupport::LogCapture logs("meeting_detector");
  {
    Helper cheese("cheese", mdtest::open_file(device));
    EXPECT_TRUE(md::is_camera_in_use(c));
    EXPECT_TRUE(logs.contains("info [MeetingDetect] Camera active: " + device + " held by cheese (pid " +
                              std::to_string(cheese.pid()) + ")"));
    c.camera_glob = (dir.path() / "audio*").string();
    EXPECT_FALSE(md::is_camera_in_use(c));
  }
  c.camera_glob = (dir.path() / "video*").string();
  EXPECT_FALSE(md::is_camera_in_use(c));
  EXPECT_TRUE(logs.contains("debug [MeetingDetect] Camera not detected as active"));
}

// A record stream of this process on the default source, read until the object goes.
class OwnRecording {
 public:
  OwnRecording() {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 1};
    int err = 0;
    s_ = pa_simple_new(nullptr, "own recording", PA_STREAM_RECORD, nullptr, "mic", &ss, nullptr, nullptr, &err);
    if (s_)
      t_ = std::thread([this] {
        char buf[1920];
        while (!stop_ && pa_simple_read(s_, buf, sizeof buf, nullptr) == 0) {
        }
      });
  }
  ~OwnRecording() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (s_) pa_simple_free(s_);
  }
  bool ok() const { return s_ != nullptr; }

 private:
  pa_simple* s_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// `parec` recording the default source into /dev/null, as another program would.
class OtherRecording {
 public:
  explicit OtherRecording(const std::string& device = "") {
    std::vector<std::string> args = {"parec", "--raw", "/dev/null"};
    if (!device.empty()) args.push_back("--device=" + device);
    pid_ = mdtest::spawn(args);
  }
  ~OtherRecording() { mdtest::kill_and_reap(pid_); }

 private:
  pid_t pid_ = -1;
};

TEST(PulseProbe, CountsRecordStreamsOfOtherProcessesOnly) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ok());
  auto mic = [] { return md::is_audio_input_running(); };
  EXPECT_FALSE(mic());
  {
    OwnRecording own;
    ASSERT_TRUE(own.ok());
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(server.pactl("list short source-outputs"), "");
    EXPECT_FALSE(mic());
    {
      OtherRecording other;
      EXPECT_TRUE(eventually(mic, true));
    }
    EXPECT_FALSE(eventually(mic, false));
  }
  // A stream on another source than the default does not count.
  OtherRecording elsewhere("spk.monitor");
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(server.pactl("list short source-outputs"), "");
  EXPECT_FALSE(mic());
}

// The probe's clients on the server, by the name it connects with.
int detection_clients(const testsupport::PulseServer& server) {
  auto list = server.pactl("list clients");
  int n = 0;
  for (auto at = list.find("Ostrel meeting detection"); at != std::string::npos;
       at = list.find("Ostrel meeting detection", at + 1))
    ++n;
  return n;
}

TEST(PulseProbe, KeepsOneConnectionAndFollowsANewServer) {
  auto mic = [] { return md::is_audio_input_running(); };
  {
    testsupport::PulseServer server;
    ASSERT_TRUE(server.ok());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(mic());
    // One connection serves every pass, and it sees a recording start without being made again.
    EXPECT_EQ(detection_clients(server), 1);
    OtherRecording other;
    EXPECT_TRUE(eventually(mic, true));
    EXPECT_EQ(detection_clients(server), 1);
  }
  // The server gone: a negative finding, then the next server (its address in the environment)
  // is the one asked.
  EXPECT_FALSE(mic());
  testsupport::PulseServer next;
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(mic());
  OtherRecording other;
  EXPECT_TRUE(eventually(mic, true));
  EXPECT_EQ(detection_clients(next), 1);
}

TEST(PulseProbe, NoServerOrAStalledOneIsANegativeFindingWithinTheLimit) {
  testsupport::TempDir dir;
  auto path = (dir.path() / "native").string();
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  md::ProbeConfig c;
  c.query_timeout = 300ms;
  EXPECT_FALSE(md::is_audio_input_running(c));
  // A server that accepts the connection and never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(md::is_audio_input_running(c));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(fd);
  if (old)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

// Windows with EWMH properties on a private X server, as a window manager would publish them.
class Desktop {
 public:
  explicit Desktop(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Desktop() { xcb_disconnect(c_); }

  xcb_window_t window(pid_t pid, const std::string& title) {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto p = static_cast<std::uint32_t>(pid);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &p);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    windows_.push_back(w);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(windows_.size()), windows_.data());
    sync();
    return w;
  }
  void activate(xcb_window_t w) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
    sync();
  }
  void clear() {
    for (auto w : windows_) xcb_destroy_window(c_, w);
    windows_.clear();
    xcb_delete_property(c_, root_, atom("_NET_CLIENT_LIST"));
    xcb_delete_property(c_, root_, atom("_NET_ACTIVE_WINDOW"));
    sync();
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    auto a = r->atom;
    std::free(r);
    return a;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::vector<xcb_window_t> windows_;
};

struct X11Probes : ::testing::Test {
  mdtest::Xvfb x;
  md::ProbeConfig c;
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    c.display = x.display();
  }
};

TEST_F(X11Probes, FrontmostApplication) {
  Desktop d(x.display());
  testsupport::LogCapture logs("meeting_detector");
  EXPECT_EQ(md::is_meeting_app_frontmost(c), std::nullopt);
  EXPECT_TRUE(logs.contains("warning [MeetingDetect] Frontmost app check failed"));
  struct Case {
    const char* process;
    std::optional<std::string> finding;
  };
  for (auto [process, finding] : std::vector<Case>{{"chrome", "chrome"},
                                                   {"chromium", "chromium"},
                                                   {"firefox-esr", "firefox-esr"},
                                                   {"teams-for-linux", "Microsoft Teams"},
                                                   {"Microsoft Edge", "Microsoft Edge"},
                                                   {"zoom", "Zoom"},
                                                   {"slack", "Slack"},
                                                   {"nautilus", std::nullopt}}) {
    Helper h(process);
    d.activate(d.window(h.pid(), "some window"));
    EXPECT_EQ(md::is_meeting_app_frontmost(c), finding) << process;
    EXPECT_TRUE(logs.contains(std::string("debug [MeetingDetect] Frontmost app: ") + process));
  }
  d.activate(0);  // nothing in front
  EXPECT_EQ(md::is_meeting_app_frontmost(c), std::nullopt);
}

TEST_F(X11Probes, AdvancedProbeReadsTheClientsWindowTitles) {
  Desktop d(x.display());
  Helper zoom("zoom"), teams("Microsoft Teams"), chrome("chrome");
  EXPECT_EQ(md::detect_advanced(c), std::nullopt);
  // A browser's front tab gives nothing on Linux, whatever its window shows.
  d.window(chrome.pid(), "https://meet.google.com/abc-defg-hij - Google Chrome");
  d.window(zoom.pid(), "Zoom Workplace");
  d.window(zoom.pid(), "zoom meeting");
  EXPECT_EQ(md::detect_advanced(c), std::nullopt);
  d.window(teams.pid(), "Weekly sync | Call | Microsoft Teams");
  auto hit = md::detect_advanced(c);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->app_name, "Microsoft Teams");
  EXPECT_EQ(hit->meeting_url, std::nullopt);
  EXPECT_EQ(hit->detection_method, "window_title");
  d.window(zoom.pid(), "Zoom Meeting");  // Zoom's windows win over Teams'
  EXPECT_EQ(md::detect_advanced(c)->app_name, "Zoom");
  d.clear();
  EXPECT_EQ(md::detect_advanced(c), std::nullopt);
  // The Teams client of Linux users.
  Helper linux_teams("teams-for-linux");
  d.window(linux_teams.pid(), "Microsoft Teams");
  EXPECT_EQ(md::detect_advanced(c), std::nullopt);
  d.window(linux_teams.pid(), "Meeting with Ana | Microsoft Teams");
  ASSERT_TRUE(md::detect_advanced(c));
  EXPECT_EQ(md::detect_advanced(c)->app_name, "Microsoft Teams");
}

TEST_F(X11Probes, AutomationAccessIsTheDisplayAnswering) {
  EXPECT_TRUE(md::check_automation_permission(c));
  md::ProbeConfig none = c;
  none.display = ":4094";
  testsupport::LogCapture logs("meeting_detector");
  EXPECT_FALSE(md::check_automation_permission(none));
  EXPECT_EQ(md::is_meeting_app_frontmost(none), std::nullopt);
  EXPECT_EQ(md::detect_advanced(none), std::nullopt);
  EXPECT_TRUE(logs.contains("error [MeetingDetect] Failed to check Automation permission"));
  EXPECT_TRUE(logs.contains("error [MeetingDetect] Failed to run frontmost app check"));
  // The loop's passes report a missing display once, and again after it has answered in between.
  auto frontmost_errors = [&] {
    auto l = logs.lines();
    return std::count_if(l.begin(), l.end(), [](const std::string& x) {
      return x.rfind("error [MeetingDetect] Failed to run frontmost app check", 0) == 0;
    });
  };
  for (int pass = 0; pass < 3; ++pass) md::is_meeting_app_frontmost(none);
  EXPECT_EQ(frontmost_errors(), 1);
  md::is_meeting_app_frontmost(c);
  md::is_meeting_app_frontmost(none);
  EXPECT_EQ(frontmost_errors(), 2);
}

// Passes every few seconds keep one connection to the server rather than making one each time;
// it follows the display asked for, and a server that has gone is found gone, not asked again.
TEST_F(X11Probes, PassesKeepOneConnectionToTheServer) {
  Desktop d(x.display());
  const int before = x.clients();
  for (int pass = 0; pass < 5; ++pass) {
    md::is_meeting_app_frontmost(c);
    md::detect_advanced(c);
    EXPECT_TRUE(md::check_automation_permission(c));
  }
  EXPECT_EQ(x.clients(), before + 1);

  auto other = std::make_unique<mdtest::Xvfb>();
  ASSERT_TRUE(other->ok());
  md::ProbeConfig elsewhere = c;
  elsewhere.display = other->display();
  const int other_before = other->clients();
  EXPECT_TRUE(md::check_automation_permission(elsewhere));
  EXPECT_EQ(other->clients(), other_before + 1);
  EXPECT_EQ(eventually([&] { return x.clients(); }, before), before);

  other.reset();
  testsupport::LogCapture logs("meeting_detector");
  EXPECT_EQ(md::is_meeting_app_frontmost(elsewhere), std::nullopt);
  EXPECT_TRUE(logs.contains("error [MeetingDetect] Failed to run frontmost app check: cannot open X display"));
  EXPECT_TRUE(md::check_automation_permission(c));
  EXPECT_EQ(x.clients(), before + 1);
}

TEST_F(X11Probes, WholePassesOverTheRealProbes) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ok());
  Desktop d(x.display());
  Helper chrome("chrome");
  d.activate(d.window(chrome.pid(), "New Tab"));
  EXPECT_EQ(md::detect_meeting(md::DetectionMode::Basic, c),
            (md::MeetingInfo{true, "chrome", 0.50f, std::nullopt, "frontmost_only"}));
  OtherRecording other;
  EXPECT_EQ(eventually([&] { return md::detect_meeting(md::DetectionMode::Basic, c).confidence; }, 0.85f), 0.85f);
  {
    Helper call("chrome", mdtest::udp(19302));
    EXPECT_EQ(md::detect_meeting(md::DetectionMode::Basic, c),
              (md::MeetingInfo{true, "Zoom", 0.90f, std::nullopt, "network+mic"}));
  }
  Helper zoom("zoom");
  d.window(zoom.pid(), "Zoom Meeting");
  EXPECT_EQ(md::detect_meeting(md::DetectionMode::Advanced, c),
            (md::MeetingInfo{true, "Zoom", 0.95f, std::nullopt, "window_title"}));
  EXPECT_EQ(md::detect_meeting(md::DetectionMode::Basic, c).detection_method, "app+mic");
  // Advanced mode without the display: the fusion table and one warning.
  md::ProbeConfig none = c;
  none.display = ":4094";
  testsupport::LogCapture logs("meeting_detector");
  EXPECT_EQ(md::detect_meeting(md::DetectionMode::Advanced, none).detection_method, "app+mic");
  EXPECT_TRUE(logs.contains("warning [MeetingDetect] Advanced mode enabled but Automation permission not granted"));
}

}  // namespace
