/*
 * Drives the tray menu by entry id through its event handler, on the fake main thread. Results are
 * read from two fakes: the window system for visibility, focus and tray texts, the shell for
 * events, restarts and the exit code. Opening the dashboard may finish after the click returns, so
 * those tests poll or wait.
 */
#include "support/log_capture.h"
#include "window/tray_menu.h"
#include "window/window_fixture.h"

using namespace windowtest;

namespace {

struct TrayMenuTest : WindowFixture {
  void click(const std::string& id) {
    on_main([&] { window::on_tray_menu_event(t.app, id); });
  }
};

TEST_F(TrayMenuTest, TenEntriesInOrder) {
  std::vector<std::string> ids;
  // Separators have no id and appear as "-", so their places are checked too.
  for (auto& e : window::tray_entries()) ids.push_back(e.id.empty() ? "-" : e.id + "=" + e.text);
  EXPECT_EQ(ids, (std::vector<std::string>{"toggle_window=Show Recorder", "-", "start_recording=Start Recording",
                                           "recordings=Recent Recordings", "settings=Settings",
                                           "check_updates=Check for Updates...", "-", "close_window=Close Window",
                                           "restart=Restart", "quit=Quit Completely"}));
}

TEST_F(TrayMenuTest, ToggleShowsFocusesAndAnnouncesThenHides) {
  ws->build(window::main_window_spec());
  ws->hide("main");
  click("toggle_window");
  EXPECT_TRUE(ws->get("main")->visible);
  EXPECT_TRUE(ws->get("main")->focused);
  EXPECT_EQ(t.shell->count("window-manually-shown"), 1);
  EXPECT_EQ(ws->tray_text("toggle_window"), "Hide Ostrel");
  click("toggle_window");
  EXPECT_FALSE(ws->get("main")->visible);
  // Still 1: hiding must not announce the window as shown.
  EXPECT_EQ(t.shell->count("window-manually-shown"), 1);
  EXPECT_EQ(ws->tray_text("toggle_window"), "Show Recorder");
}

TEST_F(TrayMenuTest, DashboardEntriesAndEvents) {
  click("start_recording");
  EXPECT_EQ(t.shell->count("tray-start-recording"), 1);

  click("recordings");
  // Waits at most 100 times 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && !ws->exists("dashboard"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ws->exists("dashboard"));

  ws->destroy("dashboard");
  const auto start = std::chrono::steady_clock::now();
  click("check_updates");
  ASSERT_TRUE(t.shell->wait_for("open-settings-modal", 5s));
  // The event must not come at once: it follows the click by at least 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(ws->exists("dashboard"));
  EXPECT_EQ(t.shell->events().back().payload, (core::json{{"tab", "about"}, {"checkUpdates", true}}));

  // The settings event still comes when the dashboard cannot be opened.
  ws->destroy("dashboard");
  // The dashboard was destroyed first, so the entry has to build it and meets this failure.
  ws->fail("build", "no display");
  click("settings");
  // check_updates already sent one such event, so this waits for the second.
  ASSERT_TRUE(t.shell->wait_for("open-settings-modal", 5s, 2));
  EXPECT_TRUE(t.shell->events().back().payload.is_null());
}

TEST_F(TrayMenuTest, CloseWindowHidesOnlyMainAndDashboard) {
  ws->build(window::main_window_spec());
  for (auto l : {"dashboard", "setup"}) ws->build(window::secondary_window_spec(l));
  click("close_window");
  EXPECT_FALSE(ws->get("main")->visible);
  EXPECT_FALSE(ws->get("dashboard")->visible);
  EXPECT_TRUE(ws->get("setup")->visible);
}

TEST_F(TrayMenuTest, RestartQuitAndUnknownIds) {
  testsupport::LogCapture cap("tray");
  click("no_such_entry");
  // An unknown id is ignored without a log line.
  EXPECT_TRUE(cap.lines().empty());
  click("restart");
  EXPECT_EQ(t.shell->count("app-restart"), 1);
  EXPECT_EQ(t.shell->restarts(), 1);
  click("quit");
  EXPECT_EQ(t.shell->exit_code(), 0);
  EXPECT_EQ(cap.lines().back(), "info [Tray] Quit Completely clicked");
}

}  // namespace
