#include "commands/browser/browser_commands.h"
#include "os/process.h"

#include "dispatch/dispatch.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Puts a stand-in `xdg-open` first on PATH that writes each argument on its own line.
struct BrowserTest : ::testing::Test {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  std::string old_path = std::getenv("PATH");
  std::filesystem::path record = t.dir.path() / "argv.txt";

  BrowserTest() {
    auto bin = t.dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream s(bin / "xdg-open");
      s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << ".tmp'\nmv '"
        << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    chmod((bin / "xdg-open").c_str(), 0755);
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    d.install(commands::browser::browser_commands());
  }
  ~BrowserTest() override { setenv("PATH", old_path.c_str(), 1); }

  dispatch::Reply call(const std::string& url) {
    return testsupport::call_command(d, "open_url", {{"url", url}});
  }
  std::string recorded() {
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(record);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(BrowserTest, OpensHttpAddressesWithExactArgv) {
  for (std::string url : {"https://app.example.com/calls/42?x=1&y=$(id)", "http://127.0.0.1:8080/a b"}) {
    std::filesystem::remove(record);
    auto r = call(url);
    if (url.find(' ') != std::string::npos) {
      EXPECT_FALSE(r.ok);  // blanks are no part of an address
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(recorded(), url + "\n");
  }
}

TEST_F(BrowserTest, RefusesEverythingElseAndStartsNothing) {
  const std::string refused[] = {"-a",          "/Applications",   "file:///etc/passwd", "javascript:alert(1)",
                                 "mailto:a@b.c", "https:/x",        "https://",           "ftp://example.com",
                                 "",            "https:///etc",    "--help https://x.com"};
  for (const auto& url : refused) {
    auto r = call(url);
    EXPECT_FALSE(r.ok) << url;
    EXPECT_NE(r.error.find("Refused to open '"), std::string::npos) << r.error;
  }
  // A refused address is named without its credentials or query.
  auto secret = call("ftp://user:hunter2@example.com/?token=abc");
  EXPECT_FALSE(secret.ok);
  EXPECT_EQ(secret.error.find("hunter2"), std::string::npos) << secret.error;
  EXPECT_EQ(secret.error.find("abc"), std::string::npos) << secret.error;
  auto pane = call("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_FALSE(pane.ok);
  EXPECT_NE(pane.error.find("cannot be opened on Linux"), std::string::npos);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(BrowserTest, TheOpenerIsReapedAndAMissingOneIsAnError) {
  auto pid = os::open_with_system("https://example.com/");
  recorded();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the opener was left as a zombie";

  setenv("PATH", (t.dir.path() / "empty").c_str(), 1);
  auto r = call("https://example.com/");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Failed to start xdg-open: ", 0), 0u) << r.error;
}

}  // namespace
