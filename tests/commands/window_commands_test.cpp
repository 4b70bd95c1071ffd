// The window commands through the dispatcher, over the fake window system.
#include "commands/window/window_commands.h"

#include <fstream>
#include "support/log_capture.h"
#include "window/window_fixture.h"

using namespace windowtest;
using core::json;
using window::Level;

namespace {

// No window exists when a test starts; main is there only after build_main, so tests can also show
// how commands answer without it.
struct WindowTest : WindowFixture {
  WindowTest() { d.install(commands::window::window_commands()); }
  void build_main() { ws->build(window::main_window_spec()); }
};

TEST_F(WindowTest, NotchGeometryAndNotchMode) {
  build_main();
  // Screen width, notch height and the free areas left and right of the notch. The notch is what
  // the areas leave over: 1512 - 662 - 662 = 188.
  ws->screen = window::ScreenGeometry{1512, 32, 662, 662};
  auto info = call("get_notch_info");
  EXPECT_EQ(info.value, json::parse(
            R"({"has_notch":true,"notch_height":32.0,"notch_width":188.0,"screen_width":1512.0,"left_area_width":662.0,"right_area_width":662.0})"));
  EXPECT_EQ(call("has_notch").value, true);

  ASSERT_TRUE(call("set_notch_mode", {{"enabled", true}}).ok);
  auto m = *ws->get("main");
  // The bar is 140 wider than the notch, 188 + 140 = 328, and centred on the screen: (1512 - 328)
  // / 2 = 592.
  EXPECT_EQ(m.width, 328);
  EXPECT_EQ(m.height, 38);
  EXPECT_EQ(m.x, 592);
  EXPECT_EQ(m.y, 0);
  EXPECT_EQ(m.level, Level::AboveMenuBar);
  EXPECT_TRUE(m.all_workspaces);

  // Called from the dashboard, yet it is main that grows: the command does not act on its caller.
  ASSERT_TRUE(call("set_notch_expanded", {{"expanded", true}}, "dashboard").ok);
  EXPECT_EQ(ws->get("main")->width, 188 + 440);
  EXPECT_EQ(ws->get("main")->height, 190);

  // Leaving notch mode restores the floating bar at the top centre, floating level, and keeps it
  // on every workspace as configured.
  ASSERT_TRUE(call("set_notch_mode", {{"enabled", false}}, "setup").ok);
  // m is a copy of the window's state, so it has to be read again after a command.
  m = *ws->get("main");
  EXPECT_EQ(m.width, 350);
  EXPECT_EQ(m.height, 60);
  // Centred on the fake monitor's 1920 pixels here, not on the 1512 of the screen geometry that
  // notch mode used.
  EXPECT_EQ(m.x, (1920 - 350) / 2);
  EXPECT_EQ(m.y, 60);
  EXPECT_EQ(m.level, Level::Floating);
  EXPECT_TRUE(m.all_workspaces);
}

TEST_F(WindowTest, WithoutANotchTheBarUsesFixedSizes) {
  build_main();
  ws->screen = window::ScreenGeometry{1920, 0, 0, 0};
  EXPECT_EQ(call("get_notch_info").value, json::parse(
            R"({"has_notch":false,"notch_height":0.0,"notch_width":0.0,"screen_width":1920.0,"left_area_width":0.0,"right_area_width":0.0})"));
  EXPECT_EQ(call("has_notch").value, false);
  call("set_notch_expanded", {{"expanded", true}});
  EXPECT_EQ(ws->get("main")->width, 640);
  EXPECT_EQ(ws->get("main")->height, 190);
  // Collapsing gives exactly notch mode's size and place but leaves the level alone.
  call("set_notch_expanded", {{"expanded", false}});
  auto m = *ws->get("main");
  // Without a notch the bar is 300 wide, so it is centred at (1920 - 300) / 2 = 810.
  EXPECT_EQ(m.width, 300);
  EXPECT_EQ(m.height, 38);
  EXPECT_EQ(m.x, 810);
  EXPECT_EQ(m.level, Level::Floating);

  // No main screen at all: all zeros, so the bar lands at x = -150.
  ws->screen.reset();
  // A missing screen goes through the same formula with width 0: (0 - 300) / 2.
  call("set_notch_mode", {{"enabled", true}});
  EXPECT_EQ(ws->get("main")->x, -150);
}

TEST_F(WindowTest, FailureTexts) {
  // fail_op names the window operation made to fail with "boom", or is empty for none. The
  // expected text does double duty: the loop also reads from it whether main should exist.
  struct Case {
    std::string cmd;
    json args;
    std::string fail_op;
    std::string expected;
  };
  // Rows share one window system. After set_size has failed in one row, the next gets past it and
  // fails at set_position, so an injected failure must not outlast its row. Entering notch mode
  // places the bar with set_position but leaving it uses set_physical_position, hence a row for
  // each. The last two rows are refused over their arguments and need no injected failure.
  const Case cases[] = {
      {"set_notch_mode", {{"enabled", true}}, "", "Main window not found"},
      {"set_notch_expanded", {{"expanded", true}}, "", "Main window not found"},
      {"set_notch_mode", {{"enabled", true}}, "set_size", "Failed to resize window: boom"},
      {"set_notch_mode", {{"enabled", true}}, "set_position", "Failed to position window: boom"},
      {"set_notch_mode", {{"enabled", false}}, "set_physical_position", "Failed to position window: boom"},
      {"set_window_width", {{"width", 100}}, "set_size", "Failed to resize window: boom"},
      {"set_window_height", {{"height", 100}}, "current_monitor", "Failed to get monitor: boom"},
      {"set_window_height", {{"height", 100}}, "outer_position", "Failed to get window position: boom"},
      {"set_window_height", {{"height", 100}}, "set_physical_position", "Failed to reposition window: boom"},
      {"show_main_window", json::object(), "show", "boom"},
      {"set_window_width", {{"width", -1}}, "", "invalid args `width` for command `set_window_width`: invalid value: integer `-1`, expected u32"},
      {"set_notch_mode", json::object(), "", "invalid args `enabled` for command `set_notch_mode`: command set_notch_mode missing required key enabled"},
  };
  for (const auto& c : cases) {
    // A text containing "Main window" means the row runs without main; for the others main is
    // built if it is not there. A new row whose message happens to contain those words would lose
    // its window.
    if (c.expected.find("Main window") == std::string::npos && !ws->exists("main")) build_main();
    if (c.expected.find("Main window") != std::string::npos && ws->exists("main")) ws->destroy("main");
    if (!c.fail_op.empty()) ws->fail(c.fail_op, "boom");
    auto r = call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd;
    EXPECT_EQ(r.error, c.expected) << c.cmd;
  }
}

TEST_F(WindowTest, WindowHeightKeepsTheBarOnItsMonitor) {
  // x and y are where the bar stands before the call, h is the height asked for, and want_x and
  // want_y are where it must end up.
  struct Case {
    int x, y;
    std::uint32_t h;
    int want_x, want_y;
  };
  // The numbers fit a 1920 by 1080 monitor and a bar 350 wide: 1080 - 200 = 880 for the first row,
  // 1920 - 350 = 1570 for the third. In the second, 1080 - 2000 would be negative, so y stops at
  // 0.
  const Case cases[] = {
      {100, 980, 200, 100, 880},    // 100 px above the bottom: moved up to height - 200
      {100, 50, 2000, 100, 0},      // taller than the monitor: y = 0
      {1800, 50, 100, 1570, 50},    // past the right edge: x = width - 350
      {100, 50, 100, 100, 50},      // fits: unchanged
  };
  build_main();
  for (auto& c : cases) {
    // Each row sets its own start, since the call before may have moved the bar.
    ws->set_physical_position("main", c.x, c.y);
    ASSERT_TRUE(call("set_window_height", {{"height", c.h}}).ok);
    auto m = *ws->get("main");
    EXPECT_EQ(m.width, 350);
    EXPECT_EQ(m.height, c.h);
    EXPECT_EQ(m.x, c.want_x) << c.x << "," << c.y;
    EXPECT_EQ(m.y, c.want_y) << c.x << "," << c.y;
  }
  // The width command works on the calling window, unbounded, and keeps its centre and its top.
  ws->build(window::secondary_window_spec("setup"));
  ws->set_physical_position("setup", 7, 9);
  ASSERT_TRUE(call("set_window_width", {{"width", 0}}, "setup").ok);
  EXPECT_EQ(ws->get("setup")->width, 0);
  EXPECT_EQ(ws->get("setup")->height, 60);
  // The 500 wide window at x = 7 has its centre at 257; at width 0 its left edge lies there too.
  EXPECT_EQ(ws->get("setup")->x, 7 + 500 / 2);
  EXPECT_EQ(ws->get("setup")->y, 9);
}

TEST_F(WindowTest, OpenOrFocusGivesOneWindowPerLabel) {
  // The second call finds the window already open and must not build another; the count from the
  // log below checks that.
  for (const char* cmd : {"open_notes_window", "open_notes_window"}) ASSERT_TRUE(call(cmd).ok);
  auto n = ws->get("notes");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->spec.title, "Ostrel - Notes");
  EXPECT_TRUE(n->visible && n->focused);
  int builds = 0;
  // Each comparison adds 0 or 1, so the sum is the number of builds logged so far.
  for (auto& e : ws->log()) builds += e["op"] == "build";
  EXPECT_EQ(builds, 1);

  // Closing notes destroys it; the next open builds it anew. Main and dashboard only hide.
  on_main([&] { ws->request_close("notes"); });
  EXPECT_FALSE(ws->exists("notes"));
  ASSERT_TRUE(call("open_notes_window").ok);
  EXPECT_TRUE(ws->exists("notes"));

  testsupport::LogCapture cap("window");
  ASSERT_TRUE(call("open_dashboard_window").ok);
  on_main([&] { ws->request_close("dashboard"); });
  EXPECT_TRUE(ws->exists("dashboard"));
  EXPECT_FALSE(ws->get("dashboard")->visible);
  EXPECT_TRUE(cap.contains("[Window] Close requested for 'dashboard', hiding instead"));
  ASSERT_TRUE(call("open_dashboard_window").ok);
  EXPECT_TRUE(ws->get("dashboard")->visible);
  // Still one build for this label, so the second open showed the hidden window again instead of
  // making a new one.
  EXPECT_EQ(ws->get("dashboard")->builds, 1);

  // A label whose build fails answers with the layer's text.
  ws->fail("build", "display gone");
  // The failed open leaves nothing in the way: the same command succeeds in the loop below, once
  // the injected failure is spent.
  auto r = call("open_recordings_window");
  EXPECT_EQ(r.error, "display gone");

  for (auto& [cmd, label, title] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"open_recordings_window", "recordings", "Ostrel - Recent Recordings"},
           {"open_transcript_window", "transcript", "Ostrel - Live Transcript"}}) {
    ASSERT_TRUE(call(cmd).ok) << cmd;
    EXPECT_EQ(ws->get(label)->spec.title, title);
  }
}

TEST_F(WindowTest, TheSetupWindowOpensWithThePagesTitleBarOnly) {
  auto r = call("open_setup_window");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  ASSERT_TRUE(ws->exists("setup"));
  // The page's header, with its close button, is the window's only title bar.
  const auto setup = ws->get("setup")->spec;
  EXPECT_EQ(setup.title, "Ostrel - Setup");
  EXPECT_FALSE(setup.resizable);
  EXPECT_FALSE(setup.decorations);
  EXPECT_FALSE(setup.transparent);
}

TEST_F(WindowTest, MainWindowCommands) {
  // Without main, toggle and the visibility question answer false, while hide and show still count
  // as successful.
  EXPECT_EQ(call("toggle_main_window").value, false);
  EXPECT_EQ(call("is_main_window_visible").value, false);
  EXPECT_TRUE(call("hide_main_window").ok);
  EXPECT_TRUE(call("show_main_window").ok);
  EXPECT_FALSE(ws->exists("main"));  // only the open commands create windows

  build_main();
  ASSERT_TRUE(call("hide_main_window").ok);
  EXPECT_EQ(call("is_main_window_visible").value, false);
  // The answer is the visibility after the call, true here because the window was hidden. Showing
  // it this way also gives it focus.
  EXPECT_EQ(call("toggle_main_window").value, true);
  EXPECT_TRUE(ws->get("main")->focused);
  EXPECT_EQ(call("toggle_main_window").value, false);
  ASSERT_TRUE(call("show_main_window").ok);
  EXPECT_EQ(call("is_main_window_visible").value, true);

  // Closing a transcript window that was never opened succeeds. An open one is hidden and kept, so
  // it still exists afterwards.
  EXPECT_TRUE(call("close_transcript_window").ok);
  call("open_transcript_window");
  ASSERT_TRUE(call("close_transcript_window").ok);
  EXPECT_TRUE(ws->exists("transcript"));
  EXPECT_FALSE(ws->get("transcript")->visible);
}

TEST_F(WindowTest, ContentProtectionIsReportedAsItReallyIs) {
  build_main();
  call("open_dashboard_window");
  // Started after both windows are open, so lines logged while opening them are not captured.
  testsupport::LogCapture cap("window");
  ASSERT_TRUE(call("set_content_protected", {{"protected", false}}).ok);
  EXPECT_EQ(cap.lines().size(), 3u);
  EXPECT_EQ(cap.lines()[2], "info [Window] Set content protection=false on window: dashboard");
  EXPECT_EQ(call("get_content_protected").value, true);

  // Where the display server cannot protect windows, turning it on fails and says so.
  ws->protection_supported = false;
  // With main and the dashboard both open, the error names main.
  auto r = call("set_content_protected", {{"protected", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Failed to set content protection on main: content protection is not available on this display server");
  EXPECT_EQ(call("get_content_protected").value, false);
}

TEST_F(WindowTest, OpenSettingsWindowOpensTheDashboardThenEmits) {
  ASSERT_TRUE(call("open_settings_window").ok);
  EXPECT_TRUE(ws->exists("dashboard"));
  // ASSERT rather than EXPECT, because the next line indexes the event list and needs an entry
  // there.
  ASSERT_EQ(t.shell->count("open-settings-modal"), 1);
  EXPECT_TRUE(t.shell->events()[0].payload.is_null());
}

TEST_F(WindowTest, MenuBarMode) {
  // The meeting flag further down is reached through the app's managed state, which must exist
  // before that lookup is dereferenced.
  add_state();
  build_main();
  EXPECT_EQ(call("get_menu_bar_mode").value, false);
  ASSERT_TRUE(call("set_menu_bar_mode", {{"enabled", true}}).ok);
  EXPECT_FALSE(ws->get("main")->visible);
  EXPECT_EQ(call("get_menu_bar_mode").value, true);
  EXPECT_EQ(t.app->stores().open()->get("menu_bar_mode"), json(true));

  ASSERT_TRUE(call("set_menu_bar_mode", {{"enabled", false}}).ok);
  EXPECT_TRUE(ws->get("main")->visible);
  // Coming back from menu bar mode shows the bar without taking the focus, unlike
  // toggle_main_window.
  EXPECT_FALSE(ws->get("main")->focused);

  // During a meeting the bar stays as it is.
  t.app->try_state<state::StateMutex>()->unsafe_get().meeting_active->set(true);
  // The command still succeeds while a meeting runs; it is hiding the bar that is held back.
  ASSERT_TRUE(call("set_menu_bar_mode", {{"enabled", true}}).ok);
  EXPECT_TRUE(ws->get("main")->visible);

  // A store that cannot be saved: the error, but the mirror holds the new value.
  std::filesystem::remove_all(t.app_data());
  // A plain file takes the place of the app data folder, so nothing can be written inside it. The
  // parent folder must exist for that file to be created, and the file is closed again before the
  // command runs.
  std::filesystem::create_directories(t.app_data().parent_path());
  { std::ofstream(t.app_data()) << "not a folder"; }
  auto r = call("set_menu_bar_mode", {{"enabled", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(call("get_menu_bar_mode").value, false);
}

}  // namespace
