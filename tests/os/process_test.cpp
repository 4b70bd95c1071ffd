#include "core/error.h"
#include "os/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Run, CollectsOutputAndStatusWithoutAShell) {
  auto r = os::run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "err\n");
  EXPECT_FALSE(r.timed_out);
  // Arguments reach the program as they are: no shell expands them.
  auto echo = os::run({"printf", "%s|", "$HOME", "a b", "*"}, 5s);
  EXPECT_EQ(echo.output, "$HOME|a b|*|");
  // Standard input is /dev/null, so a reader sees the end at once.
  EXPECT_EQ(os::run({"cat"}, 5s).output, "");
}

TEST(Run, KillsAChildThatOutlivesItsLimit) {
  auto started = std::chrono::steady_clock::now();
  auto r = os::run({"sleep", "10"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Spawn, MissingProgramFailsAndStartedChildrenAreReaped) {
  EXPECT_THROW(os::spawn_detached_reaped({"no-such-program-here"}), core::Error);
  EXPECT_THROW(os::run({"no-such-program-here"}, 1s), core::Error);
  int pid = os::spawn_detached_reaped({"true"});
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; ++i) {
    std::this_thread::sleep_for(10ms);
    reaped = kill(pid, 0) != 0;  // gone, not a zombie
  }
  EXPECT_TRUE(reaped);
}

TEST(FileUrl, EncodesEverythingOutsideTheUnreservedSet) {
  EXPECT_EQ(os::file_url("/a b/c,d/ü.wav"), "file:///a%20b/c%2Cd/%C3%BC.wav");
}

}  // namespace
