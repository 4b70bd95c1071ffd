/*
 * Turns start-at-login on and off through dispatched commands and checks the desktop entry this
 * leaves on disk. Each LaunchTest case gets a config folder inside its own temporary directory, so
 * the entry path has to be worked out after the fixture has set XDG_CONFIG_HOME. Reading is also
 * tested against entries written by hand, and the quoting of the Exec line is tested as a plain
 * function without the fixture.
 */
#include "commands/launch/launch_commands.h"
#include "window/autostart.h"

#include "dispatch/dispatch.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace autostart = window::autostart;

namespace {

struct LaunchTest : ::testing::Test, testsupport::CommandCalls<LaunchTest> {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  // Copied into a string because a later setenv may invalidate the pointer getenv returned. An
  // unset variable and an empty one both become "" here, and the destructor unsets the variable
  // for either.
  std::string old_config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  LaunchTest() {
    as_window = "dashboard";
    setenv("XDG_CONFIG_HOME", (t.dir.path() / "config").c_str(), 1);
    d.install(commands::launch::launch_commands());
  }
  ~LaunchTest() override {
    if (old_config.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  }
};

TEST_F(LaunchTest, RoundTripThroughTheAutostartFolder) {
  EXPECT_EQ(call("is_auto_launch_enabled").value, false);
  ASSERT_TRUE(call("set_auto_launch", {{"enabled", true}}).ok);
  EXPECT_EQ(call("is_auto_launch_enabled").value, true);

  auto file = t.dir.path() / "config/autostart/com.ostrel.recorder.desktop";
  ASSERT_EQ(autostart::entry_path(), file);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The newline on each side pins the match to one whole line, with --minimized as its last
  // argument.
  EXPECT_NE(text.str().find("\nExec=\"" + exe + "\" --minimized\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().rfind("[Desktop Entry]\n", 0), 0u);
  // Written through a temporary file: nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

  ASSERT_TRUE(call("set_auto_launch", {{"enabled", false}}).ok);
  EXPECT_EQ(call("is_auto_launch_enabled").value, false);
  EXPECT_TRUE(call("set_auto_launch", {{"enabled", false}}).ok);  // already off
}

// An entry the desktop session would not start reads as disabled.
TEST_F(LaunchTest, AnEntryTurnedOffReadsAsDisabled) {
  // Either key alone can turn the entry off. Spaces around the equals sign and a carriage return
  // are tolerated, while comments and keys of another group do not count.
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=ostrel\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nHidden=true\nX-GNOME-Autostart-enabled=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-enabled=false\n", false},
      {"# Hidden=true\n[Desktop Entry]\nExec=ostrel\n", true},
      {"[Desktop Entry]\nExec=ostrel\n[Desktop Action x]\nHidden=true\n", true},
  };
  std::filesystem::create_directories(autostart::entry_path().parent_path());
  for (auto& [text, want] : cases) {
    std::ofstream(autostart::entry_path(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(call("is_auto_launch_enabled").value, want) << text;
  }
  // Enabling again writes an entry that starts the program.
  ASSERT_TRUE(call("set_auto_launch", {{"enabled", true}}).ok);
  EXPECT_EQ(call("is_auto_launch_enabled").value, true);
}

TEST(ExecLine, QuotesAndEscapesThePath) {
  // Two layers of escaping add up: quoting puts a backslash before each quote, dollar, backtick
  // and backslash, then every backslash is doubled. So one backslash in the path becomes two, then
  // four. A percent sign is doubled because a single one starts a field code.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/ostrel", R"("/usr/bin/ostrel" --minimized)"},
      {"/opt/My Apps/ostrel", R"("/opt/My Apps/ostrel" --minimized)"},
      {R"(/a"b/c$d`e)", R"("/a\\"b/c\\$d\\`e" --minimized)"},
      {R"(/a\b)", R"("/a\\\\b" --minimized)"},
      {"/100%/x", R"("/100%%/x" --minimized)"},
  };
  for (auto& [path, want] : cases) EXPECT_EQ(autostart::exec_line(path), want) << path;
  // A newline would end the Exec line and turn the rest of the path into a line of its own, so the
  // path is refused.
  EXPECT_THROW(autostart::exec_line("/a\nExec=evil"), core::Error);
}

}  // namespace
