#include "commands/launch/launch.h"

#include "lib/dispatch.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace launch = commands::launch;

namespace {

struct LaunchTest : ::testing::Test {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  std::string old_config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  LaunchTest() {
    setenv("XDG_CONFIG_HOME", (t.dir.path() / "config").c_str(), 1);
    launch::register_commands(d);
  }
  ~LaunchTest() override {
    if (old_config.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  }
  dispatch::Reply call(const std::string& name, core::json args = core::json::object()) {
    std::promise<dispatch::Reply> p;
    d.dispatch({name, std::move(args), "dashboard", [&](dispatch::Reply r) { p.set_value(r); }});
    return p.get_future().get();
  }
};

TEST_F(LaunchTest, RoundTripThroughTheAutostartFolder) {
  EXPECT_EQ(call("is_auto_launch_enabled").value, false);
  ASSERT_TRUE(call("set_auto_launch", {{"enabled", true}}).ok);
  EXPECT_EQ(call("is_auto_launch_enabled").value, true);

  auto file = t.dir.path() / "config/autostart/com.ostrel.recorder.desktop";
  ASSERT_EQ(launch::entry_path(), file);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.str().find("\nExec=\"" + exe + "\" --minimized\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().rfind("[Desktop Entry]\n", 0), 0u);
  // Written through a temporary file: nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

  ASSERT_TRUE(call("set_auto_launch", {{"enabled", false}}).ok);
  EXPECT_EQ(call("is_auto_launch_enabled").value, false);
  EXPECT_TRUE(call("set_auto_launch", {{"enabled", false}}).ok);  // already off
}

TEST(ExecLine, QuotesAndEscapesThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/ostrel", R"("/usr/bin/ostrel" --minimized)"},
      {"/opt/My Apps/ostrel", R"("/opt/My Apps/ostrel" --minimized)"},
      {R"(/a"b/c$d`e)", R"("/a\\"b/c\\$d\\`e" --minimized)"},
      {R"(/a\b)", R"("/a\\\\b" --minimized)"},
      {"/100%/x", R"("/100%%/x" --minimized)"},
  };
  for (auto& [path, want] : cases) EXPECT_EQ(launch::exec_line(path), want) << path;
  EXPECT_THROW(launch::exec_line("/a\nExec=evil"), core::Error);
}

}  // namespace
