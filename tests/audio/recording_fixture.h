// A whole application for recording tests: the state with the real audio session, the recordings
// database in a temporary folder, the dispatcher with every command, and helpers to call commands,
// read rows and read the recorded WAV files.
#pragma once

#include "audio/fsm/session.h"
#include "audio/platform/audio_platform.h"
#include "dispatch/dispatch.h"
#include "db/database.h"
#include "lib/run.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace testsupport {

struct RecordingApp : testsupport::CommandCalls<RecordingApp> {
  // `before_setup` may fill the app's folders ("appdata", "db") as an earlier run left them.
  explicit RecordingApp(std::shared_ptr<audio::platform::Host> host, state::SessionMachineFactory machine = audio_machine,
                        std::function<void(const TestApp&)> before_setup = {}) {
    audio::platform::set_default_host(std::move(host));
    setenv("APPDATA", (t.dir.path() / "db").c_str(), 1);
    if (before_setup) before_setup(t);
    ostrel::setup(t.app, machine);
    db = t.app->try_state<db::Database>();
    EXPECT_TRUE(db) << "the recordings database did not open";
    ostrel::register_commands(d);
  }
  ~RecordingApp() {
    // Leave no recording running into the next test.
    call("stop_recording");
    audio::platform::set_default_host(nullptr);
  }
  static std::unique_ptr<state::SessionMachine> audio_machine(const core::AppHandle& app) {
    return audio::fsm::make_session_machine(app);
  }

  std::filesystem::path folder(const std::string& id) const { return t.app_data() / "recordings" / id; }

  std::optional<db::Recording> row(const std::string& id) {
    auto lookup = [&]() -> runtime::Awaitable<std::optional<db::Recording>> { co_return co_await db->get_recording(id); };
    return t.rt->block_on(lookup);
  }
  std::size_t row_count() {
    auto q = [&]() -> runtime::Awaitable<std::size_t> {
      auto rows = co_await db->list_recordings(1000, 0);
      co_return rows.size();
    };
    return t.rt->block_on(q);
  }
  void sql(const std::string& statement) {
    auto run = [&]() -> runtime::Awaitable<void> { co_await db->execute(statement); };
    t.rt->block_on(run);
  }
  // Waits until the stop task has given the row its end time.
  std::optional<db::Recording> finished_row(const std::string& id) {
    for (int i = 0; i < 100; ++i) {
      auto r = row(id);
      if (r && r->record_end) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return row(id);
  }

  TestApp t;
  dispatch::Dispatcher d{t.app};
  std::shared_ptr<db::Database> db;
};

// The samples of a mono WAV file (16-bit or float, either header), and its header bytes.
struct Wav {
  std::vector<std::uint8_t> bytes;
  std::vector<float> samples;
  static Wav read(const std::filesystem::path& p) {
    Wav w;
    std::ifstream in(p, std::ios::binary);
    w.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const bool flt = w.bytes.size() >= 68 && w.bytes[20] == 0xFE;
    const std::size_t off = flt ? 68 : 44;
    for (std::size_t i = off; i + (flt ? 4 : 2) <= w.bytes.size(); i += flt ? 4 : 2) {
      if (flt) {
        float v;
        std::memcpy(&v, &w.bytes[i], 4);
        w.samples.push_back(v);
      } else {
        std::int16_t v;
        std::memcpy(&v, &w.bytes[i], 2);
        w.samples.push_back(v / 32767.0f);
      }
    }
    return w;
  }
  std::uint32_t u32(std::size_t o) const {
    return bytes[o] | bytes[o + 1] << 8 | bytes[o + 2] << 16 | static_cast<std::uint32_t>(bytes[o + 3]) << 24;
  }
};

// Both size fields of a mono WAV file against the bytes it holds after its header.
inline void expect_header_matches_data(const Wav& w, const std::string& what) {
  SCOPED_TRACE(what);
  const bool flt = w.bytes.size() >= 68 && w.bytes[20] == 0xFE;
  const std::size_t header = flt ? 68 : 44, bytes_per_sample = flt ? 4 : 2;
  ASSERT_GE(w.bytes.size(), header);
  EXPECT_EQ(w.u32(header - 4), w.bytes.size() - header);
  EXPECT_EQ(w.u32(4), w.bytes.size() - 8);
  EXPECT_EQ((w.bytes.size() - header) % bytes_per_sample, 0u);
}

// Relative power of `hz` in samples at 48 kHz (Goertzel), normalised to an amplitude.
inline double tone_amplitude(const std::vector<float>& s, double hz, std::size_t from = 0, std::size_t n = 0) {
  if (n == 0 || from + n > s.size()) n = s.size() > from ? s.size() - from : 0;
  if (n == 0) return 0;
  const double w = 2 * M_PI * hz / 48000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const double s0 = s[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2 * std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(n);
}

// The tone's amplitude in its strongest quarter second from `from` on. The mixer's clock goes on
// when an input's block comes late (silence fills the gap), so on a loaded machine one fixed window
// can hold a gap.
inline double strongest_tone(const std::vector<float>& s, double hz, std::size_t from = 0) {
  double best = 0;
  for (std::size_t at = from; at + 12000 <= s.size(); at += 12000) best = std::max(best, tone_amplitude(s, hz, at, 12000));
  return best;
}

// Polls `pred` every 50 ms until it holds (true) or `limit` has passed (false).
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testsupport
