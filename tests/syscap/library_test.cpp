// The real libSyscap, loaded with dlopen, against a private PulseAudio server: what a caller gets
// from sck_start, sck_read and sck_stop. Each test runs in a process of its own (CTest starts one
// process for each), so "first call" means the first call into the library.
#include "audio/pulse_server.h"
#include "library_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using syscap_test::SyscapLibrary;
using syscap_test::TonePlayer;

// Reads for `d`, polling every 10 ms; returns what came.
std::vector<float> collect(const SyscapLibrary& lib, std::chrono::milliseconds d) {
  std::vector<float> out, buf(48000);
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    const int n = lib.read(buf.data(), static_cast<int>(buf.size()));
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

// Waits until samples flow (a new monitor can take a second or two); drops what came so far.
bool wait_for_flow(const SyscapLibrary& lib) {
  std::vector<float> buf(48000);
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    if (lib.read(buf.data(), static_cast<int>(buf.size())) > 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return v.empty() ? -1.0 : std::sqrt(s / static_cast<double>(v.size()));
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    names.insert(n);
  }
  return names;
}

class SyscapLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib.ok()) << dlerror(); }
  SyscapLibrary lib;
};

TEST_F(SyscapLibraryTest, AFirstReadAnswersZeroAndLeavesTheDestination) {
  float dest[4] = {7, 7, 7, 7};
  EXPECT_EQ(lib.read(dest, 4), 0);
  EXPECT_EQ(dest[0], 7.0f);
  EXPECT_EQ(lib.read(nullptr, 100), 0);
}

TEST_F(SyscapLibraryTest, AFirstStopAnswersZero) {
  EXPECT_EQ(lib.stop(), 0);
  EXPECT_EQ(lib.stop(), 0);
}

TEST_F(SyscapLibraryTest, ExportsExactlyItsThreeFunctions) {
  FILE* p = popen("nm -D --defined-only '" SYSCAP_LIBRARY_PATH "'", "r");
  ASSERT_TRUE(p);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    l.erase(l.find_last_not_of("\n") + 1);
    names.insert(l.substr(l.find_last_of(' ') + 1));
  }
  pclose(p);
  EXPECT_EQ(names, (std::set<std::string>{"sck_read", "sck_start", "sck_stop"}));
}

TEST_F(SyscapLibraryTest, ATonePlayedIntoTheSinkComesOutAsMono) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(lib.start(48000), 0);
  ASSERT_TRUE(wait_for_flow(lib));
  EXPECT_TRUE(thread_names().count("sck.audio.queue"));  // the thread that delivers the audio
  struct Case {
    const char* name;
    float left, right;
    double rms;
  };
  // (L + R) / sqrt(2) of a 0.5 sine: in phase 0.7071 peak, anti-phase nothing, left only half.
  for (const auto& c : {Case{"in phase", 0.5f, 0.5f, 0.5}, Case{"anti-phase", 0.5f, -0.5f, 0.0},
                        Case{"left only", 0.5f, 0.0f, 0.25}}) {
    SCOPED_TRACE(c.name);
    TonePlayer tone("spk", c.left, c.right);
    std::this_thread::sleep_for(700ms);
    (void)lib.read(std::vector<float>(480000).data(), 480000);  // whatever came before the tone was steady
    const auto got = collect(lib, 600ms);
    EXPECT_TRUE(tone.ok());
    ASSERT_GT(got.size(), 48000u * 4 / 10);
    EXPECT_NEAR(rms(got), c.rms, 0.005);
  }
  EXPECT_EQ(lib.stop(), 0);
  std::vector<float> buf(1000);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lib.read(buf.data(), 1000), 0);  // after stop, nothing, whatever the ring holds
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(thread_names().count("sck.audio.queue"));
}

TEST_F(SyscapLibraryTest, AStartAt16000Delivers16000SamplesASecond) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(lib.start(16000), 0);
  ASSERT_TRUE(wait_for_flow(lib));
  // The rate is taken between two deliveries 4 s apart, so that a fragment (100 ms) arriving late
  // on a loaded machine moves it by a few percent at most; a wrong rate is off by far more.
  std::vector<float> buf(48000);
  std::size_t samples = 0;
  std::optional<Clock::time_point> first, last;
  for (const auto end = Clock::now() + 4s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    const int n = lib.read(buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) continue;
    if (first) {
      samples += static_cast<std::size_t>(n);
      last = Clock::now();
    } else {
      first = Clock::now();
    }
  }
  ASSERT_TRUE(first && last);
  const double seconds = std::chrono::duration<double>(*last - *first).count();
  EXPECT_NEAR(static_cast<double>(samples) / seconds, 16000.0, 16000.0 * 0.05);
  EXPECT_EQ(lib.stop(), 0);
}

TEST_F(SyscapLibraryTest, UnusableRatesFailAndLeaveCaptureStopped) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ok());
  std::vector<float> buf(1000);
  for (int rate : {0, -1, 400000}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(lib.start(rate), -1);
    EXPECT_EQ(lib.read(buf.data(), 1000), 0);
  }
  EXPECT_EQ(lib.start(48000), 0);  // a good rate still starts
  EXPECT_TRUE(wait_for_flow(lib));
  EXPECT_EQ(lib.stop(), 0);
}

TEST_F(SyscapLibraryTest, AMissingServerFailsFast) {
  testsupport::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "no-such-socket").string()).c_str(), 1);
  const auto t0 = Clock::now();
  EXPECT_EQ(lib.start(48000), -1);
  EXPECT_LT(Clock::now() - t0, 1000ms);
  std::vector<float> buf(10);
  EXPECT_EQ(lib.read(buf.data(), 10), 0);
  EXPECT_EQ(lib.stop(), 0);
}

TEST_F(SyscapLibraryTest, AServerWithNoSinkAnswersMinusTwo) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ok());
  server.pactl("unload-module module-remap-source");
  server.pactl("unload-module module-null-sink");
  ASSERT_EQ(server.pactl("list short sinks"), "");
  EXPECT_EQ(lib.start(48000), -2);
  std::vector<float> buf(10);
  EXPECT_EQ(lib.read(buf.data(), 10), 0);
}

TEST_F(SyscapLibraryTest, AStreamWhoseServerGoesAwayCanBeStartedAgain) {
  auto server = std::make_unique<testsupport::PulseServer>();
  ASSERT_TRUE(server->ok());
  ASSERT_EQ(lib.start(48000), 0);
  ASSERT_TRUE(wait_for_flow(lib));
  server.reset();  // the stream ends on its own
  std::this_thread::sleep_for(200ms);
  server = std::make_unique<testsupport::PulseServer>();
  ASSERT_TRUE(server->ok());
  ASSERT_EQ(lib.start(48000), 0);
  EXPECT_TRUE(wait_for_flow(lib));  // a new stream, not the dead one reported as running
  EXPECT_EQ(lib.stop(), 0);
}

}  // namespace
