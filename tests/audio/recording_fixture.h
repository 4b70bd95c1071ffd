// A whole application for recording tests: the state with the real audio session, the dispatcher
// with every command, an in-memory recordings library, and helpers to call commands and read the
// recorded WAV files.
#pragma once

#include "audio/fsm/session.h"
#include "audio/platform/audio_platform.h"
#include "lib/dispatch.h"
#include "lib/recording_library.h"
#include "lib/run.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <map>

namespace testsupport {

// Keeps rows in memory and records what the stop task was asked to finish.
class MemoryLibrary : public ostrel::RecordingLibrary {
 public:
  runtime::Awaitable<void> create_recording(ostrel::NewRecording row) override {
    std::lock_guard l(m);
    if (fail_next) {
      fail_next = false;
      throw core::Error("disk I/O error");
    }
    rows[row.id] = row;
    co_return;
  }
  runtime::Awaitable<bool> recording_exists(std::string id) override {
    std::lock_guard l(m);
    co_return rows.count(id) > 0;
  }
  void finish_stopped_recording(const core::AppHandle&, const std::string& id, bool keep) override {
    std::lock_guard l(m);
    finished.emplace_back(id, keep);
  }
  std::mutex m;
  bool fail_next = false;
  std::map<std::string, ostrel::NewRecording> rows;
  std::vector<std::pair<std::string, bool>> finished;
};

struct RecordingApp {
  explicit RecordingApp(std::shared_ptr<audio::platform::Host> host) {
    audio::platform::set_default_host(std::move(host));
    ostrel::setup(t.app, [](const core::AppHandle& app) { return audio_machine(app); });
    t.app->manage<ostrel::RecordingLibrary>(lib);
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

  dispatch::Reply call(const std::string& name, core::json args = core::json::object()) {
    auto p = std::make_shared<std::promise<dispatch::Reply>>();
    auto f = p->get_future();
    d.dispatch_or_reject({name, std::move(args), "main", [p](dispatch::Reply r) { p->set_value(std::move(r)); }});
    return f.get();
  }
  std::filesystem::path folder(const std::string& id) const { return t.app_data() / "recordings" / id; }

  TestApp t;
  dispatch::Dispatcher d{t.app};
  std::shared_ptr<MemoryLibrary> lib = std::make_shared<MemoryLibrary>();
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

}  // namespace testsupport
