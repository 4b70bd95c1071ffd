/*
 * Checks the shell's logic without GTK or a display: page permissions, the asset protocol's scope
 * and ranges, the compressed page bundle, the stop before exit, the bridge's plug-in operations
 * and the choice of software GL. Permissions, assets, the bundle and the GL choice are plain calls
 * on tables of cases or temporary folders. The exit and bridge tests build a TestApp, register
 * their own recording objects in it, and then look at what reached those objects. A bridge call
 * carries a window label and a command name, and its reply comes through a callback that the
 * fixture turns into a blocking result.
 */
#include "core/error.h"
#include "core/paths.h"
#include "shell/asset_scope.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/permissions.h"
#include "shell/software_gl.h"
#include "window/fake_window_system.h"
#include "window/window.h"

#include "support/test_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace fs = std::filesystem;
using core::json;

namespace {

TEST(Permissions, TableOfCasesPerLabel) {
  struct Case {
    std::string label, plugin, command;
    json args;
    bool allowed;
  };
  const Case cases[] = {
      {"notes", "updater", "check", {}, false},
      {"dashboard", "updater", "check", {}, true},
      {"main", "updater", "check", {}, true},
      {"settings", "updater", "check", {}, true},
      {"dashboard", "autostart", "enable", {}, true},
      {"main", "autostart", "enable", {}, false},
      {"dashboard", "process", "restart", {}, true},
      {"setup", "process", "exit", {}, false},
      {"setup", "process", "restart", {}, true},
      {"main", "process", "restart", {}, false},
      {"setup", "window", "destroy", {}, true},
      {"setup", "window", "hide", {}, true},
      {"dashboard", "window", "close", {}, false},
      {"main", "window", "start_dragging", {}, true},
      {"notes", "window", "start_dragging", {}, false},
      {"transcript", "window", "is_visible", {}, true},
      {"main", "opener", "open_url", {{"url", "https://example.com"}}, true},
      {"main", "opener", "open_url", {{"url", "mailto:a@example.com"}}, true},
      {"dashboard", "opener", "open_url", {{"url", "https://example.com"}}, false},
      {"main", "opener", "open_url", {{"url", "file:///etc/passwd"}}, false},
      {"main", "opener", "open_url", {{"url", "javascript:alert(1)"}}, false},
      {"main", "opener", "open_url", {}, false},
      {"recordings", "event", "listen", {}, true},
      {"auth", "event", "listen", {}, false},
      {"other", "app", "version", {}, false},
      {"dashboard", "store", "set", {}, false},
      {"dashboard", "os", "platform", {}, false},
      {"dashboard", "fs", "read_file", {}, false},
      {"dashboard", "shell", "execute", {}, false},
  };
  for (const auto& c : cases) {
    // The result is an optional refusal text: empty means allowed, so the expectation below
    // negates has_value(). The `true` says that the page is of the application's own origin; the
    // check after the loop passes false.
    auto r = shell::check_permission(c.label, true, c.plugin, c.command, c.args);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.label << " " << c.plugin << "|" << c.command << " " << r.value_or("");
  }
  // Nothing is granted to a page of another origin.
  EXPECT_TRUE(shell::check_permission("dashboard", false, "app", "version", {}).has_value());
}

// Lays out a recordings folder with neighbours that must stay out of reach: a settings file one
// level up, a sibling folder whose name begins with "recordings", and two symlinks leading out.
struct AssetScope : ::testing::Test {
  testsupport::TempDir dir;
  // Initialised from `dir`, so it has to be declared after it.
  fs::path rec = dir.path() / "appdata" / "recordings";
  AssetScope() {
    fs::create_directories(rec / "recording_1");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // test reads them. The 100 bytes are the total that the range cases count with.
    std::ofstream(rec / "recording_1" / "mixed_audio.wav") << std::string(100, 'x');
    std::ofstream(rec / "recording_1" / "a b%.wav") << "y";
    std::ofstream(dir.path() / "appdata" / "settings.json") << "{}";
    fs::create_directories(dir.path() / "appdata" / "recordings-other");
    std::ofstream(dir.path() / "appdata" / "recordings-other" / "x.wav") << "z";
    fs::create_symlink(dir.path() / "appdata" / "settings.json", rec / "recording_1" / "link.wav");
    // Leads back to the parent folder: "escape/settings.json" is textually under recordings but
    // resolves to appdata/settings.json.
    fs::create_directory_symlink(dir.path() / "appdata", rec / "escape");
  }
};

TEST_F(AssetScope, OnlyFilesInsideTheRecordingsFolder) {
  const std::string r = rec.string();
  // Paths arrive percent-encoded and are judged by where they resolve.
  // "recording_1/%2e%2e/%2e%2e/settings.json" climbs two levels to appdata/settings.json and gets
  // 403, while "recording_1/../recording_1/mixed_audio.wav" ends inside the folder again and gets
  // 200. 404 is kept for paths that resolve inside the folder but name no regular file, even when
  // their parent folder is missing too.
  const std::pair<std::string, int> cases[] = {
      {r + "/recording_1/mixed_audio.wav", 200},
      {r + "/recording_1/a%20b%25.wav", 200},
      {r + "/recording_1/../recording_1/mixed_audio.wav", 200},
      {r + "/../settings.json", 403},
      {r + "/recording_1/%2e%2e/%2e%2e/settings.json", 403},
      {r + "/recording_1/link.wav", 403},       // symlink to a file outside
      {r + "/escape/settings.json", 403},       // symlinked folder outside
      {r + "-other/x.wav", 403},                // a sibling sharing the prefix
      {"/etc/passwd", 403},
      {"relative/mixed_audio.wav", 403},
      {r + "/recording_1/missing.wav", 404},
      {r + "/recording_1", 404},                // a folder is no file
      // Outside the scope a missing file answers as an existing one does: no existence oracle.
      {r + "/../missing.json", 403},
      {"/etc/no-such-file", 403},
      {r + "/escape/missing.json", 403},        // through the symlinked folder
      {r + "-other/missing.wav", 403},
      {r + "/no-folder/missing.wav", 404},
  };
  for (auto& [path, status] : cases) EXPECT_EQ(shell::answer_asset(rec, path, "").status, status) << path;
}

TEST_F(AssetScope, RangesForSeeking) {
  const auto file = (rec / "recording_1" / "mixed_audio.wav").string();
  struct Case {
    std::string header;
    int status;
    // The slice of the file to send, in bytes; both are 0 when the range cannot be met.
    std::uint64_t offset, length;
    std::string content_range;
  };
  // With 100 bytes the last valid position is 99. "bytes=-5" means the last five, so the offset is
  // 100 - 5 = 95; "bytes=50-500" is cut at 99, leaving 50 bytes; "bytes=100-" starts just past the
  // end and gets 416. A header in another unit is ignored and the whole file is served.
  const Case cases[] = {
      {"", 200, 0, 100, ""},
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/100"},
      {"bytes=90-", 206, 90, 10, "bytes 90-99/100"},
      {"bytes=-5", 206, 95, 5, "bytes 95-99/100"},
      {"bytes=50-500", 206, 50, 50, "bytes 50-99/100"},
      {"bytes=100-", 416, 0, 0, "bytes */100"},
      {"bytes=0-1,5-6", 200, 0, 100, ""},  // several ranges: the whole file
      {"items=0-1", 200, 0, 100, ""},
  };
  for (auto& c : cases) {
    auto a = shell::answer_asset(rec, file, c.header);
    EXPECT_EQ(a.status, c.status) << c.header;
    EXPECT_EQ(a.offset, c.offset) << c.header;
    EXPECT_EQ(a.length, c.length) << c.header;
    // Looks with count first because operator[] would insert an empty header; an absent one
    // compares as "".
    EXPECT_EQ(a.headers.count("Content-Range") ? a.headers["Content-Range"] : "", c.content_range) << c.header;
  }
  // The fourth argument caps the length of a ranged answer. "bytes=10-" would give 90 bytes;
  // capped at 16 it ends at 10 + 16 - 1 = 25, and Content-Range must name that shortened end so
  // that the client knows what to ask for next.
  auto capped = shell::answer_asset(rec, file, "bytes=10-", 16);
  EXPECT_EQ(capped.length, 16u);
  EXPECT_EQ(capped.headers["Content-Range"], "bytes 10-25/100");
}

TEST(PageBundle, CompressesServesAndTypesFiles) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "assets");
  // One repeated letter, so that 200,000 bytes must shrink below 1,000 if the bundle really holds
  // them compressed.
  const std::string big(200000, 'a');
  std::ofstream(dir.path() / "index.html") << "<!doctype html>";
  std::ofstream(dir.path() / "assets" / "app-1a2b.js") << big;
  auto b = shell::PageBundle::from_dir(dir.path());
  EXPECT_EQ(b->size(), 2u);
  // The root path answers with index.html.
  EXPECT_EQ(b->read("/"), "<!doctype html>");
  EXPECT_EQ(b->read("/assets/app-1a2b.js"), big);
  EXPECT_LT(b->compressed_size("/assets/app-1a2b.js"), 1000u);
  // The dots are not folded away: "/index.html" exists, yet this spelling of it finds nothing.
  EXPECT_FALSE(b->read("/../index.html"));
  EXPECT_FALSE(b->read("/missing.css"));
  // Corrupt data throws, unlike a missing page, which gives an empty result.
  EXPECT_THROW(shell::brotli_decompress("not brotli at all"), core::Error);
  // The extension is matched without regard to case; an unknown or absent one falls back to the
  // generic binary type.
  EXPECT_EQ(shell::mime_for("/assets/x.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(shell::mime_for("/icon.png"), "image/png");
  EXPECT_EQ(shell::mime_for("/noext"), "application/octet-stream");
  // The embedded page holds an index.html.
  EXPECT_TRUE(shell::PageBundle::embedded()->read("/index.html"));
}

}  // namespace

#include "shell/exit.h"
#include "state/app_state.h"

namespace {

// Notes each event it is handed as "stop" or "other" and does nothing more. The list is shared
// with the test because the machine itself is handed over to the AppState.
class RecordingMachine : public state::SessionMachine {
 public:
  explicit RecordingMachine(std::shared_ptr<std::vector<std::string>> seen) : seen_(std::move(seen)) {}
  runtime::Awaitable<void> handle(state::SessionEvent ev) override {
    seen_->push_back(std::holds_alternative<state::Stop>(ev) ? "stop" : "other");
    co_return;
  }
  // Idle throughout, so the stop that the test expects cannot depend on the machine's state, only
  // on the current recording id.
  state::SessionState state() const override { return state::SessionState::Idle; }

 private:
  std::shared_ptr<std::vector<std::string>> seen_;
};

// Three calls of the same function on one app: with no recording id, with an id, and with a
// registered stopper. The order matters, since each builds on the state the one before left.
TEST(StopBeforeExit, AStopGoesToTheSessionOnlyWhileARecordingRuns) {
  testsupport::TestApp t;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto st = state::AppState::create(t.app, [seen](const core::AppHandle&) { return std::make_unique<RecordingMachine>(seen); });
  auto mutex = std::make_shared<state::StateMutex>(std::move(st));
  t.app->manage(mutex);
  auto app = t.app;
  t.rt->block_on([app]() -> runtime::Awaitable<void> { co_await shell::stop_recording_before_exit(app); });
  EXPECT_TRUE(seen->empty());

  // Setting the id is all it takes to look like a running recording; no audio is involved.
  mutex->unsafe_get().current_recording_id->set(std::string("recording_20260101_000000"));
  t.rt->block_on([app]() -> runtime::Awaitable<void> { co_await shell::stop_recording_before_exit(app); });
  // Exactly one entry: the first call added none and this one sent a single stop.
  EXPECT_EQ(*seen, std::vector<std::string>{"stop"});
  // RecordingMachine never touches the id, so it was cleared on the exit path and not by the
  // session.
  EXPECT_FALSE(mutex->unsafe_get().current_recording_id->get());

  // A stopper registered by the recording commands takes over the whole stop.
  auto custom = std::make_shared<int>(0);
  // The id is empty again by now, so this also shows that a registered stopper is called without a
  // current recording.
  t.app->manage(std::make_shared<shell::RecordingStopper>(shell::RecordingStopper{
      [custom](const core::AppHandle&) -> runtime::Awaitable<void> {
        ++*custom;
        co_return;
      }}));
  t.rt->block_on([app]() -> runtime::Awaitable<void> { co_await shell::stop_recording_before_exit(app); });
  EXPECT_EQ(*custom, 1);
}

// The shell's own plug-in operations, called as the page calls them from a window that may use
// them: each answers, and those with an effect reach the window system, the shell or the hooks.
struct BridgePlugins : ::testing::Test {
  testsupport::TestApp t;
  std::shared_ptr<window::FakeWindowSystem> ws = std::make_shared<window::FakeWindowSystem>();
  std::vector<std::string> ready;
  std::vector<std::string> sent_to;
  // Declared last and so destroyed first, while the lists that its hooks reach through `this`
  // still exist.
  std::unique_ptr<shell::Bridge> bridge;

  BridgePlugins() {
    // The explicit template argument registers the fake under the WindowSystem interface rather
    // than its own type; the test keeps `ws` to inspect the same object.
    t.app->manage<window::WindowSystem>(ws);
    for (const char* label : {"main", "setup", "dashboard"}) {
      // The std::string makes this a comparison of text; two char pointers would be compared by
      // address.
      window::WindowSpec spec = label == std::string("main") ? window::main_window_spec() : window::secondary_window_spec(label);
      ws->build(spec);
    }
    shell::Bridge::Hooks hooks;
    hooks.ready = [this](const std::string& view) { ready.push_back(view); };
    hooks.emit_to = [this](const std::string& label, const std::string& event, const json& payload) {
      sent_to.push_back(label + " " + event + " " + payload.dump());
    };
    bridge = std::make_unique<shell::Bridge>(t.app, std::make_shared<dispatch::Dispatcher>(t.app), hooks);
  }
  // Makes one call as a page of the application's own origin in view "view-1" and blocks until the
  // reply. The wait only records a failure after 20 s; get() then still blocks, which keeps `p`
  // alive for the callback that holds it by reference. A second reply to the same call would make
  // set_value throw.
  dispatch::Reply call(const std::string& label, const std::string& cmd, json args = json::object()) {
    std::promise<dispatch::Reply> p;
    auto f = p.get_future();
    bridge->call(label, true, "view-1", cmd, std::move(args), [&p](dispatch::Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << cmd;
    return f.get();
  }
};

TEST_F(BridgePlugins, EveryQueryAnswers) {
  // Read from the fake itself, so the expected values follow the window specs instead of repeating
  // their numbers.
  const auto size = ws->outer_size("main");
  const auto pos = ws->outer_position("main");
  const json monitor = {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}, {"scaleFactor", 1.0}};
  const std::pair<const char*, json> cases[] = {
      {"plugin:app|version", shell::kVersion},
      {"plugin:app|name", "Ostrel Recorder"},
      {"plugin:app|identifier", core::paths::kIdentifier},
      {"plugin:app|bundle_type", "deb"},
      {"plugin:app|shell_version", "ostrel-shell " + std::string(shell::kVersion)},
      {"plugin:event|listen", nullptr},
      {"plugin:event|unlisten", nullptr},
      {"plugin:window|is_visible", true},
      {"plugin:window|is_focused", true},
      {"plugin:window|inner_size", {{"width", size.width}, {"height", size.height}}},
      {"plugin:window|outer_size", {{"width", size.width}, {"height", size.height}}},
      {"plugin:window|inner_position", {{"x", pos.x}, {"y", pos.y}}},
      {"plugin:window|outer_position", {{"x", pos.x}, {"y", pos.y}}},
      {"plugin:window|current_monitor", monitor},
      {"plugin:window|primary_monitor", monitor},
      {"plugin:window|scale_factor", 1.0},
      {"plugin:window|title", window::main_window_spec().title},
  };
  for (const auto& [cmd, value] : cases) {
    auto r = call("main", cmd);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
    EXPECT_EQ(r.value, value) << cmd;
  }
  // The answer follows the calling window's label, not a fixed window.
  EXPECT_EQ(call("setup", "plugin:window|title").value, window::secondary_window_spec("setup").title);
  // Only the type is checked, so either setting passes.
  EXPECT_TRUE(call("dashboard", "plugin:autostart|is_enabled").value.is_boolean());
}

TEST_F(BridgePlugins, OperationsReachTheirTargets) {
  EXPECT_TRUE(call("main", "plugin:event|emit", {{"event", "from-page"}, {"payload", 7}}).ok);
  // Fatal on failure, because back() on an empty list below would be undefined.
  ASSERT_EQ(t.shell->count("from-page"), 1);
  EXPECT_EQ(t.shell->events().back().payload, 7);
  EXPECT_EQ(call("main", "plugin:event|emit", {{"event", "bad name"}}).error, "invalid event name: bad name");
  // No "notes" window was built: the event goes to the emit_to hook whatever windows exist. The
  // payload {1} becomes the JSON array [1].
  EXPECT_TRUE(call("main", "plugin:event|emit_to", {{"event", "e"}, {"target", "notes"}, {"payload", {1}}}).ok);
  EXPECT_EQ(sent_to, std::vector<std::string>{"notes e [1]"});
  EXPECT_TRUE(call("main", "plugin:event|ready").ok);
  // The hook gets the view's id, not the window's label "main".
  EXPECT_EQ(ready, std::vector<std::string>{"view-1"});

  EXPECT_TRUE(call("main", "plugin:window|start_dragging").ok);
  EXPECT_TRUE(call("setup", "plugin:window|hide").ok);
  // Hiding leaves the window in place, so it has to be checked before the close below removes it.
  EXPECT_FALSE(ws->get("setup")->visible);
  EXPECT_TRUE(call("setup", "plugin:window|close").ok);
  EXPECT_FALSE(ws->exists("setup"));
  // "setup" may call destroy, so this error comes from the missing window and not from a refused
  // permission.
  EXPECT_EQ(call("setup", "plugin:window|destroy").error, "window not found");

  EXPECT_TRUE(call("dashboard", "plugin:process|restart").ok);
  // The test shell counts the restart and, below, keeps the exit code, so the test program itself
  // goes on.
  EXPECT_EQ(t.shell->restarts(), 1);
  EXPECT_TRUE(call("dashboard", "plugin:process|exit", {{"code", 3}}).ok);
  EXPECT_EQ(t.shell->exit_code(), 3);
  // The permission table above lets "main" call this, so the error is the operation's own answer.
  EXPECT_EQ(call("main", "plugin:updater|check").error, "plugin:updater|check is not available in this build");
}

// Windows draw without compositing where WebKit would composite with software GL: when Mesa is
// told to render in software, or no GPU render node can be opened.
TEST(SoftwareGl, DecidedByMesasSwitchAndTheRenderNodes) {
  // Both folders hold a card0, so only the renderD128 node tells them apart; empty files are
  // enough, since being able to open the node is what counts.
  testsupport::TempDir with_gpu, without_gpu;
  std::ofstream(with_gpu.path() / "card0");
  std::ofstream(with_gpu.path() / "renderD128");
  std::ofstream(without_gpu.path() / "card0");
  const std::string missing = (without_gpu.path() / "none").string();
  struct Case {
    // nullptr means that the variable is not set.
    const char* always_software;
    std::string dri;
    bool software;
  };
  // Unset, "", "0" and "false" leave the decision to the render nodes; "1", "true" and "YES" force
  // software even with a node present. "0" does not force hardware: with the folder missing the
  // answer is still software.
  const Case cases[] = {
      {nullptr, with_gpu.path().string(), false},   {"0", with_gpu.path().string(), false},
      {"false", with_gpu.path().string(), false},   {"", with_gpu.path().string(), false},
      {"1", with_gpu.path().string(), true},        {"true", with_gpu.path().string(), true},
      {"YES", with_gpu.path().string(), true},      {nullptr, without_gpu.path().string(), true},
      {nullptr, missing, true},                     {"0", missing, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ostrel_software_gl(c.always_software, c.dri.c_str()) != 0, c.software)
        << (c.always_software ? c.always_software : "(unset)") << " " << c.dri;
}

}  // namespace
