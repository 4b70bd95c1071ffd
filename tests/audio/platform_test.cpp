// One conformance table for both audio backends: the virtual host and PulseAudio on a private
// server. Each backend provides the same scene (a mono microphone "TestMic", a stereo default output
// "TestSpeakers") and the same actions (play a tone into the microphone, lose the microphone,
// switch the default output).
#include "audio/platform/audio_platform.h"
#include "audio/platform/pulse_wait.h"
#include "audio/platform/virtual_host.h"
#include "audio/speaker/speaker_input.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace audio::platform;
using namespace std::chrono;

namespace {

// The conformance tests reach a backend through this interface alone, apart from one cast to the
// virtual host. They let time pass through flow(), never by sleeping themselves, because one
// backend stands still unless it is pumped.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::shared_ptr<Host> host() = 0;
  virtual std::string mic_uid() = 0;
  virtual std::string speaker_uid() = 0;
  virtual void play_tone_into_mic() = 0;
  virtual void lose_mic() = 0;
  // Adds a second output and makes it the default; returns its UID.
  virtual std::string switch_output() = 0;
  // Lets `d` of audio flow (the virtual host is pumped by hand).
  virtual void flow(milliseconds d) = 0;
};

class VirtualBackend : public Backend {
 public:
  // The microphone gets no source here, so its tone begins only with play_tone_into_mic(). The
  // speakers carry their tone from the start, which gives a tap something to record.
  VirtualBackend() {
    h_ = VirtualHost::create();
    h_->add_device({.uid = "testmic", .name = "TestMic", .config = {48000, 1, SampleFormat::F32}});
    h_->add_device({.uid = "spk", .name = "TestSpeakers", .input = false, .output = true,
                    .config = {48000, 2, SampleFormat::F32}, .source = sine_source(440, 48000, 0.5f)});
    h_->set_default_input("testmic");
    h_->set_default_output("spk");
  }
  std::shared_ptr<Host> host() override { return h_; }
  std::string mic_uid() override { return "testmic"; }
  std::string speaker_uid() override { return "spk"; }
  void play_tone_into_mic() override { h_->set_source("testmic", sine_source(440, 48000, 0.5f)); }
  void lose_mic() override { h_->remove_device("testmic"); }
  std::string switch_output() override {
    h_->add_device({.uid = "hp", .name = "Headphones", .input = false, .output = true});
    h_->set_default_output("hp");
    return "hp";
  }
  void flow(milliseconds d) override {
    // Time moves in whole 10 ms steps, rounded up: 20 ms gives two pumps, 25 ms would give three.
    for (auto t = milliseconds(0); t < d; t += milliseconds(10)) h_->pump(milliseconds(10));
  }

 private:
  std::shared_ptr<VirtualHost> h_;
};

class PulseBackend : public Backend {
 public:
  PulseBackend() {
    // A server that did not start leaves h_ null, so ok() is false and SetUp() fails the test
    // before anything uses the host.
    if (!srv_.ok()) return;
    // Four seconds of a mono sine at half of full scale, so its peak of about 0.5 clears the 0.4
    // that the stream test waits for.
    tone_ = (srv_.dir() / "tone.wav").string();
    (void)std::system(("sox -n -r 48000 -c 1 -b 16 '" + tone_ + "' synth 4 sine 440 vol 0.5").c_str());
    h_ = make_pulse_host();
  }
  bool ok() const { return srv_.ok() && h_; }
  std::shared_ptr<Host> host() override { return h_; }
  std::string mic_uid() override { return "testmic"; }
  std::string speaker_uid() override { return "spk"; }
  void play_tone_into_mic() override { srv_.play("micsink", tone_); }
  // Takes the microphone away by unloading the module that provides it. The index is not known
  // beforehand, so it is looked up in the server's module list; finding none fails the test.
  void lose_mic() override {
    // The remap module's index is the first column of its line.
    for (std::size_t pos = 0; pos < out().size();) {
      auto end = out().find('\n', pos);
      auto line = out().substr(pos, end - pos);
      if (line.find("module-remap-source") != std::string::npos) {
        // The text before the first tab is the index: a line starting "23<tab>module-remap-source"
        // unloads module 23. The return matters, since the list has changed once the module is
        // gone.
        srv_.pactl("unload-module " + line.substr(0, line.find('\t')));
        return;
      }
      // The last line may have no newline. Without this exit, npos + 1 would wrap to 0 and the
      // scan would start over from the first line.
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    ADD_FAILURE() << "no remap module";
  }
  std::string switch_output() override {
    // The sink's name doubles as the UID returned below, so both must stay "hp". The sink has to
    // exist before it can become the default.
    srv_.pactl("load-module module-null-sink sink_name=hp sink_properties=device.description=Headphones");
    srv_.pactl("set-default-sink hp");
    return "hp";
  }
  // The server runs on its own clock, so real time has to pass.
  void flow(milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  // Runs pactl anew on every call and overwrites modules_, so the returned reference always shows
  // the latest listing.
  const std::string& out() {
    modules_ = srv_.pactl("list short modules");
    return modules_;
  }
  // Declared before h_ and therefore destroyed after it: the host is released while its server is
  // still there.
  testsupport::PulseServer srv_;
  std::string tone_, modules_;
  std::shared_ptr<Host> h_;
};

// Counts data callbacks and remembers the peak of what they delivered.
struct Capture {
  // Guards the fields below, which the callbacks write while a test reads them; tests take it for
  // every check.
  std::mutex m;
  std::condition_variable cv;
  int callbacks = 0;
  float peak = 0;
  int errors = 0;
  std::string error;
  // The callback keeps a pointer to this object, so the Capture must outlive the stream. The tests
  // declare it before the stream for that reason.
  DataCallback data() {
    return [this](const InputData& in) {
      std::lock_guard l(m);
      ++callbacks;
      // Other formats still count as callbacks but leave the peak untouched, as their samples
      // cannot be read as floats.
      if (in.format == SampleFormat::F32)
        for (std::size_t i = 0; i < in.samples; ++i) peak = std::max(peak, std::fabs(static_cast<const float*>(in.data)[i]));
      cv.notify_all();
    };
  }
  ErrorCallback on_error() {
    return [this](const std::string& e) {
      std::lock_guard l(m);
      ++errors;
      error = e;
      cv.notify_all();
    };
  }
  template <class P>
  bool wait(P pred, milliseconds d = seconds(5)) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return pred(*this); });
  }
};

// Polls the condition, letting 20 ms flow between looks; the default limit gives 250 steps and one
// last look after the final step. The limit counts time passed to flow(), not time on the clock.
// The predicate takes and drops its own lock, so that none is held while audio flows and the
// callbacks can take it.
template <class P>
bool eventually(Backend& b, P pred, milliseconds limit = seconds(5)) {
  for (auto t = milliseconds(0); t < limit; t += milliseconds(20)) {
    if (pred()) return true;
    b.flow(milliseconds(20));
  }
  return pred();
}

// Lists the devices afresh on each call, so a lost microphone gives null, as does a UID that
// belongs to an output only.
std::shared_ptr<Device> find_input(Host& h, const std::string& uid) {
  for (auto& d : h.devices())
    if (d->supports_input() && d->uid() == uid) return d;
  return nullptr;
}

// Runs each test body once per backend, with a new backend every time, so a lost microphone or
// switched output does not carry over to the next test.
class Conformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "virtual") {
      b = std::make_unique<VirtualBackend>();
    } else {
      // Kept as a PulseBackend until it is checked, because ok() is not part of Backend. A failed
      // assertion here makes gtest skip the test body, which would otherwise dereference a null b.
      auto p = std::make_unique<PulseBackend>();
      ASSERT_TRUE(p->ok()) << "private PulseAudio server did not start";
      b = std::move(p);
    }
  }
  std::unique_ptr<Backend> b;
};

}  // namespace

TEST_P(Conformance, EnumerationAndDefaultConfiguration) {
  auto& h = *b->host();
  std::vector<std::pair<std::string, bool>> seen;
  for (auto& d : h.devices()) seen.emplace_back(d->name().value_or("?"), d->supports_input());
  auto has = [&](const std::string& n, bool in) { return std::find(seen.begin(), seen.end(), std::pair{n, in}) != seen.end(); };
  EXPECT_TRUE(has("TestMic", true));
  EXPECT_TRUE(has("TestSpeakers", false));
  // Monitors are not microphones: every input is the test microphone.
  for (auto& [n, in] : seen) {
    if (in) {
      EXPECT_EQ(n, "TestMic");
    }
  }
  auto mic = find_input(h, b->mic_uid());
  ASSERT_TRUE(mic);
  auto cfg = mic->default_input_config();
  EXPECT_EQ(cfg.sample_rate, 48000u);
  EXPECT_EQ(cfg.channels, 1u);
  EXPECT_EQ(cfg.format, SampleFormat::F32);
  EXPECT_EQ(h.default_input_uid(), b->mic_uid());
  EXPECT_EQ(h.default_output_uid(), b->speaker_uid());
  ASSERT_TRUE(h.default_input_device());
  EXPECT_EQ(h.default_input_device()->name(), "TestMic");
  auto info = h.default_output_info();
  ASSERT_TRUE(info);
  EXPECT_NE(info->id, 0u);
  EXPECT_EQ(info->name, "TestSpeakers");
}

TEST_P(Conformance, StreamDeliversUntilDestroyed) {
  auto mic = find_input(*b->host(), b->mic_uid());
  ASSERT_TRUE(mic);
  Capture cap;
  auto s = mic->build_input_stream(mic->default_input_config(), cap.data(), cap.on_error());
  s->play();
  // Started after the stream is playing, since the PulseAudio tone is a file of limited length and
  // must not run out before anyone listens.
  b->play_tone_into_mic();
  ASSERT_TRUE(eventually(*b, [&] {
    std::lock_guard l(cap.m);
    return cap.peak > 0.4f;
  })) << "peak " << cap.peak;
  // The count is taken only after the stream is destroyed, so callbacks that arrive during the
  // teardown are allowed; a single one later breaks the equality below.
  s.reset();
  int after;
  {
    std::lock_guard l(cap.m);
    after = cap.callbacks;
  }
  b->flow(milliseconds(200));
  std::lock_guard l(cap.m);
  EXPECT_EQ(cap.callbacks, after);
  EXPECT_EQ(cap.errors, 0);
}

TEST_P(Conformance, DeviceLossCallsErrorOnceAndStopsData) {
  auto mic = find_input(*b->host(), b->mic_uid());
  ASSERT_TRUE(mic);
  Capture cap;
  auto s = mic->build_input_stream(mic->default_input_config(), cap.data(), cap.on_error());
  s->play();
  // No tone is played: silence has to arrive as callbacks too. Waiting for a third one makes sure
  // data was really flowing before the loss.
  ASSERT_TRUE(eventually(*b, [&] {
    std::lock_guard l(cap.m);
    return cap.callbacks > 2;
  }));
  b->lose_mic();
  ASSERT_TRUE(eventually(*b, [&] {
    std::lock_guard l(cap.m);
    return cap.errors > 0;
  }));
  int after;
  {
    std::lock_guard l(cap.m);
    after = cap.callbacks;
  }
  b->flow(milliseconds(200));
  {
    std::lock_guard l(cap.m);
    EXPECT_EQ(cap.errors, 1);
    EXPECT_EQ(cap.callbacks, after);
    EXPECT_FALSE(cap.error.empty());
  }
  // The default may move later than the error is reported, so this is polled rather than checked
  // once.
  EXPECT_TRUE(eventually(*b, [&] { return b->host()->default_input_uid() != b->mic_uid(); }));
  EXPECT_FALSE(find_input(*b->host(), b->mic_uid()));
  // The old Device object outlives the device it stands for, and opening a stream on it has to
  // throw. The configuration is written out so that the lost device need not be asked for one.
  EXPECT_THROW(mic->build_input_stream({48000, 1, SampleFormat::F32}, cap.data(), cap.on_error()), core::Error);
}

TEST_P(Conformance, OutputChangeUpdatesUidAndCallsListener) {
  auto& h = *b->host();
  std::atomic<int> calls{0};
  std::uint64_t id = 0;
  ASSERT_EQ(h.add_default_output_listener([&] { ++calls; }, id), 0);
  const auto to = b->switch_output();
  // The new UID and the listener's call can become visible in either order, so both are awaited
  // together.
  EXPECT_TRUE(eventually(*b, [&] { return h.default_output_uid() == to && calls.load() >= 1; }));
  h.remove_default_output_listener(id);
  const int before = calls.load();
  // Switching back gives the removed listener a real change to miss. The cast holds because this
  // parameter value always builds a VirtualBackend.
  if (GetParam() == "virtual") {
    static_cast<VirtualHost&>(h).set_default_output(b->speaker_uid());
  }
  b->flow(milliseconds(200));
  EXPECT_EQ(calls.load(), before);
}

TEST_P(Conformance, TapRecordsDefaultOutputWithNativeChannels) {
  auto tap = b->host()->create_tap();
  EXPECT_EQ(tap->output_uid(), b->speaker_uid());
  EXPECT_EQ(tap->output_name(), "TestSpeakers");
  EXPECT_EQ(tap->sample_rate(), 48000u);
  EXPECT_EQ(tap->channels(), 2u);
  std::mutex m;
  std::size_t frames = 0;
  unsigned channels = 0;
  std::uint32_t rate = 0;
  tap->start([&](const TapData& d) {
    std::lock_guard l(m);
    frames += d.frames;
    channels = d.channels;
    rate = d.sample_rate;
  });
  // An idle monitor can take a second or two to deliver its first (silent) data.
  ASSERT_TRUE(eventually(*b, [&] {
    std::lock_guard l(m);
    // 4800 frames are 100 ms at 48 kHz. Frames count once for both channels, so this is 9600
    // samples.
    return frames >= 4800;
  }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 48000u);
  }
  tap.reset();
  std::size_t after;
  {
    std::lock_guard l(m);
    after = frames;
  }
  b->flow(milliseconds(200));
  std::lock_guard l(m);
  EXPECT_EQ(frames, after);
}

// The generator uses the parameter as the test's suffix, so a failure names its backend, as in
// "Backends/Conformance.StreamDeliversUntilDestroyed/pulse".
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::Values("virtual", "pulse"),
                         [](const auto& info) { return info.param; });

// The main loop's deadline wait: it runs out at its deadline when nothing signals, returns at
// once when the loop is signalled with the condition met, and sees a condition already met. No
// sound server is needed: the time event lives on the unconnected context's loop.
TEST(PulseWait, DeadlineAndSignal) {
  pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
  ASSERT_TRUE(ml);
  ASSERT_EQ(pa_threaded_mainloop_start(ml), 0);
  // Held from here through the first two waits. The wait has to give it up while it sleeps, or the
  // signaller below could never take it to set the flag.
  pa_threaded_mainloop_lock(ml);
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "wait-test");
  bool flag = false;
  auto timed = [&](milliseconds limit) {
    const auto t0 = steady_clock::now();
    const bool done = pulse_wait_until(ml, ctx, t0 + limit, [&] { return flag; });
    return std::pair{done, steady_clock::now() - t0};
  };
  auto [ran_out, waited] = timed(80ms);
  EXPECT_FALSE(ran_out);
  // One millisecond under the limit leaves room for rounding; the wide upper bound leaves room for
  // a busy machine.
  EXPECT_GE(waited, 79ms);
  EXPECT_LT(waited, 2s);

  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    pa_threaded_mainloop_lock(ml);
    // Changed under the loop's lock, so the waiter cannot miss it between testing the condition
    // and going to sleep.
    flag = true;
    pa_threaded_mainloop_signal(ml, 0);
    pa_threaded_mainloop_unlock(ml);
  });
  auto [woke, took] = timed(10s);
  EXPECT_TRUE(woke);
  // Far below the 10 s limit, so the return came from the signal at about 50 ms and not from the
  // deadline.
  EXPECT_LT(took, 2s);
  // Released before the join, so that a signaller still waiting for the lock can finish.
  pa_threaded_mainloop_unlock(ml);
  signaller.join();
  pa_threaded_mainloop_lock(ml);
  // The flag is still true and nobody signals any more, so only a check made before sleeping can
  // return this quickly.
  auto [already, at_once] = timed(10s);
  EXPECT_TRUE(already);
  EXPECT_LT(at_once, 100ms);
  pa_context_unref(ctx);
  // Stopping joins the loop's thread, which may need this lock to finish, so it must be released
  // first; the context is released while it is still held.
  pa_threaded_mainloop_unlock(ml);
  pa_threaded_mainloop_stop(ml);
  pa_threaded_mainloop_free(ml);
}

TEST(VirtualHost, ScriptedFailures) {
  auto h = VirtualHost::create();
  h->add_device({.uid = "out", .name = "Out", .input = false, .output = true, .config = {44100, 6, SampleFormat::F32}});
  EXPECT_THROW(h->create_tap(), TapError);  // no default output
  h->set_default_output("out");
  for (auto step : {TapStep::OutputUid, TapStep::CreateTap, TapStep::TapFormat}) {
    h->fail_tap_at(step, "status 7");
    try {
      h->create_tap();
      ADD_FAILURE();
    } catch (const TapError& e) {
      EXPECT_EQ(e.step, step);
      EXPECT_EQ(e.status, "status 7");
    }
  }
  // This step fails in start(), not in create_tap(), so the tap is created normally and throws
  // only once it is started.
  h->fail_tap_at(TapStep::StartDevice, "status 8");
  auto tap = h->create_tap();
  EXPECT_THROW(tap->start([](const TapData&) {}), TapError);
  h->fail_tap_at(std::nullopt);
  // The assignment also releases the tap whose start failed, which is why one live tap is counted
  // and not two.
  tap = h->create_tap();
  EXPECT_EQ(h->live_taps(), 1u);
  std::vector<std::uint32_t> rates;
  tap->start([&](const TapData& d) { rates.push_back(d.sample_rate); });
  h->pump(milliseconds(10));
  h->set_rate("out", 48000);
  h->pump(milliseconds(10));
  h->set_silent_tap(true);
  h->pump(milliseconds(10));
  // Three pumps give two entries: 44100, then 48000 after the rate change on the running tap, and
  // nothing from the silent pump.
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{44100, 48000}));
  tap.reset();
  EXPECT_EQ(h->live_taps(), 0u);
}

TEST(VirtualHost, IntegerFormatsAndRealtimePump) {
  // With true the host pumps itself in real time, so the test only sleeps. The callback then runs
  // beside the test, hence the atomics.
  auto h = VirtualHost::create(true);
  h->add_device({.uid = "i16", .name = "I16", .config = {16000, 2, SampleFormat::I16}, .source = constant_source(1.0f)});
  auto d = h->devices().at(0);
  std::atomic<int> n{0};
  std::atomic<std::int16_t> first{0};
  auto s = d->build_input_stream(d->default_input_config(), [&](const InputData& in) {
    EXPECT_EQ(in.format, SampleFormat::I16);
    EXPECT_EQ(in.samples, 320u);  // 10 ms of two channels at 16 kHz
    first = static_cast<const std::int16_t*>(in.data)[0];
    ++n;
  }, [](const std::string&) {});
  s->play();
  std::this_thread::sleep_for(milliseconds(150));
  // About 15 callbacks of 10 ms fit into 150 ms; asking for 5 tolerates a slow machine.
  EXPECT_GE(n.load(), 5);
  // A full-scale 1.0 must land on the largest 16-bit value, not overflow past it.
  EXPECT_EQ(first.load(), 32767);
}

// Counting the live streams and taps while the realtime pump feeds them (as the recording tests
// do) must never stop either side: both take the host's lock and each stream's or tap's own.
TEST(VirtualHost, CountingWhilePumpingNeverDeadlocks) {
  auto h = VirtualHost::create(true);
  h->add_device({.uid = "mic", .name = "Mic", .config = {48000, 2, SampleFormat::F32}, .source = sine_source(440, 48000, 0.1f)});
  h->add_device({.uid = "out", .name = "Out", .input = false, .output = true, .config = {48000, 6, SampleFormat::F32},
                 .source = sine_source(1000, 48000, 0.1f)});
  h->set_default_output("out");
  auto d = h->devices().at(0);
  auto s = d->build_input_stream(d->default_input_config(), [](const InputData&) {}, [](const std::string&) {});
  s->play();
  auto tap = h->create_tap();
  tap->start([](const TapData&) {});
  // Shared with the thread, which also copies the host pointer: if the wait below gives up, the
  // test returns while the thread may still be running, so it must not refer to the test's locals.
  auto done = std::make_shared<std::promise<std::size_t>>();
  auto counted = done->get_future();
  // Detached, so that a deadlock fails this test instead of hanging the program.
  std::thread([h, done] {
    std::size_t n = 0;
    for (const auto end = std::chrono::steady_clock::now() + milliseconds(1500); std::chrono::steady_clock::now() < end;)
      n += h->live_streams() + h->live_taps();
    done->set_value(n);
  }).detach();
  ASSERT_EQ(counted.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "counting deadlocked with the pump";
  EXPECT_GT(counted.get(), 0u);
}

TEST(SpeakerInput, ProbeTapLifecycle) {
  auto h = VirtualHost::create();
  // The channels differ so that mixing would show: their average is -0.25, while channel 0 alone
  // gives 0.25.
  h->add_device({.uid = "out", .name = "Out", .input = false, .output = true, .config = {44100, 2, SampleFormat::F32},
                 .source = [](std::uint64_t, unsigned c) { return c == 0 ? 0.25f : -0.75f; }});
  // No default output: the failure is the platform's status text alone, and no tap is left.
  try {
    audio::speaker::SpeakerInput::create(*h);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "no default output device");
  }
  h->set_default_output("out");
  h->fail_tap_at(TapStep::CreateTap, "access denied");
  EXPECT_THROW(audio::speaker::SpeakerInput::create(*h), core::Error);
  // A creation that fails must not leave a tap behind.
  EXPECT_EQ(h->live_taps(), 0u);
  h->fail_tap_at(std::nullopt);
  {
    auto input = audio::speaker::SpeakerInput::create(*h);
    EXPECT_EQ(h->live_taps(), 1u);
  }
  EXPECT_EQ(h->live_taps(), 0u);

  // The stream has to keep the tap running by itself, since the input it came from is a temporary
  // that is gone after this line.
  auto s = audio::speaker::SpeakerInput::create(*h).stream();
  EXPECT_FALSE(s.next_for(milliseconds(20)));  // nothing delivered yet
  h->pump(milliseconds(10));
  EXPECT_EQ(s.next_for(milliseconds(100)), 0.25f);  // channel 0 only
  // Nobody reads: after the ring is full, the eleventh overflowing call ends the stream.
  for (int i = 0; i < 12 && !s.ended(); ++i) h->pump(milliseconds(1000));
  EXPECT_FALSE(s.ended());  // buffered samples are still there
  h->pump(milliseconds(1000));
  // Draining yields exactly one full ring: what overflowed was dropped, and the sample read
  // earlier was replaced by later audio. Only when the ring is empty does ended() turn true.
  std::size_t n = 0;
  while (s.next_for(milliseconds(10))) ++n;
  EXPECT_EQ(n, audio::speaker::kSpeakerRingSamples);
  EXPECT_TRUE(s.ended());
}
