// Start, stop and read of the capture object over the fake services: the log lines, the stream it
// builds, its failures, and the state that reads see.
#include "fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using syscap::Error;
using syscap::LogLevel;
using syscap::ShareableContent;
using syscap::fake::ContentPlan;
using syscap_test::FakeCapture;
using syscap_test::LogLine;

// Start of the line that a failed start logs; the error's text follows.
const std::string kFailed = "SCK: \u274C FAILED to start: ";

// Ids {3, 5} give displays named "d3" and "d5" with sources "d3.monitor" and "d5.monitor". `main`
// isn't checked against the ids, so a case can name a main display that isn't in the list.
ShareableContent content(std::vector<std::uint32_t> ids, std::optional<std::uint32_t> main) {
  ShareableContent c;
  for (auto id : ids) c.displays.push_back({id, "d" + std::to_string(id), "d" + std::to_string(id) + ".monitor"});
  c.main_display = main;
  return c;
}

TEST(Capture, ANewObjectIsIdle) {
  FakeCapture f;
  EXPECT_FALSE(f.capture->running());
  EXPECT_FALSE(f.capture->has_stream());
  EXPECT_EQ(f.capture->desired_rate(), 48000.0);
  // Ten seconds' worth of samples at the default rate of 48000.
  EXPECT_EQ(f.capture->ring().capacity(), 480000);
  EXPECT_EQ(f.capture->ring().size(), 0);
  EXPECT_EQ(f.capture->queue().label, "sck.audio.queue");
  EXPECT_EQ(f.capture->video_queue().label, "sck.video.queue");
  // The fives show that a read on an idle object leaves the destination untouched, not merely that
  // it returns 0.
  float dest[4] = {5, 5, 5, 5};
  EXPECT_EQ(f.capture->read(dest, 4), 0);
  EXPECT_EQ(dest[0], 5.0f);
  EXPECT_EQ(f.capture->read(nullptr, 4), 0);
  EXPECT_EQ(f.services->queries(), 0);
  EXPECT_TRUE(f.log->lines().empty());
}

TEST(Capture, ASuccessfulStartLogsEachStepAndBuildsTheStream) {
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  // The whole log is compared, so an added, missing or reordered line fails the test.
  const std::vector<LogLine> expected = {
      {LogLevel::info, "SCK: starting with sample rate 48000"},
      {LogLevel::info, "SCK: getting shareable content..."},
      {LogLevel::info, "SCK: found 1 displays"},
      {LogLevel::info, "SCK: using display: 1"},
      {LogLevel::info, "SCK: creating stream configuration..."},
      {LogLevel::info, "SCK: config - capturesAudio=1, sampleRate=48000, channelCount=2, video=1x1@1fps"},
      {LogLevel::info, "SCK: creating stream..."},
      {LogLevel::info, "SCK: adding stream outputs (BOTH screen and audio required)..."},
      {LogLevel::info, "SCK: starting capture..."},
      {LogLevel::info, "SCK: \u2705 SUCCESSFULLY started @ 48000 Hz stereo\u2192mono"},
  };
  EXPECT_EQ(f.log->lines(), expected);
  EXPECT_TRUE(f.capture->running());
  EXPECT_TRUE(f.capture->has_stream());
  auto s = f.services->last_stream();
  ASSERT_TRUE(s);
  // Both outputs must be in place before the start, screen (0) ahead of audio (1), each on its own
  // queue.
  EXPECT_EQ(s->calls, (std::vector<std::string>{"add_output 0 sck.video.queue", "add_output 1 sck.audio.queue", "start"}));
  EXPECT_EQ(s->filter.display.id, 1u);
  const auto& c = s->config;
  EXPECT_TRUE(c.captures_audio);
  EXPECT_EQ(c.sample_rate, 48000);
  EXPECT_EQ(c.channel_count, 2);
  EXPECT_FALSE(c.excludes_current_process_audio);
  EXPECT_EQ(c.width, 1);
  EXPECT_EQ(c.height, 1);
  EXPECT_EQ(c.min_frame_interval_value, 1);
  EXPECT_EQ(c.min_frame_interval_timescale, 1);
  EXPECT_EQ(c.queue_depth, 1);
  // The capture object is itself the stream's delegate.
  EXPECT_EQ(s->delegate, f.capture.get());
}

TEST(Capture, AStartWhileRunningChangesNothing) {
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  f.log->clear();
  EXPECT_EQ(f.capture->start(16000), 0);
  // A rate of 0 is refused on an idle object, but here it answers 0: the check for a running
  // capture comes before the check of the rate.
  EXPECT_EQ(f.capture->start(0), 0);
  EXPECT_EQ(f.log->lines(), (std::vector<LogLine>{{LogLevel::info, "SCK: already running"},
                                                   {LogLevel::info, "SCK: already running"}}));
  EXPECT_EQ(f.capture->desired_rate(), 48000.0);
  EXPECT_EQ(f.services->streams().size(), 1u);
  // Still the one query of the first start, so the later calls returned before asking for
  // displays.
  EXPECT_EQ(f.services->queries(), 1);
}

TEST(Capture, TheMainDisplayIsChosenElseTheFirst) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::optional<std::uint32_t> main;
    std::uint32_t chosen;
  };
  // In order: the main display is in the list (5); it isn't listed, so the first is taken (42
  // gives 3); none is known (3); and id 0 counts as a real display rather than as "none".
  for (const auto& c : std::vector<Case>{{{3, 5, 9}, 5, 5}, {{3, 5, 9}, 42, 3}, {{3, 5, 9}, std::nullopt, 3}, {{0}, 0, 0}}) {
    FakeCapture f;
    f.services->plan(ContentPlan{.content = content(c.ids, c.main)});
    ASSERT_EQ(f.capture->start(44100), 0);
    EXPECT_EQ(f.services->last_stream()->filter.display.id, c.chosen);
    // Entries 0 and 1 are the "starting" and "getting shareable content" lines, so the count and
    // the choice come at 2 and 3.
    EXPECT_EQ(f.log->texts().at(2), "SCK: found " + std::to_string(c.ids.size()) + " displays");
    EXPECT_EQ(f.log->texts().at(3), "SCK: using display: " + std::to_string(c.chosen));
    EXPECT_EQ(f.services->last_stream()->config.sample_rate, 44100);
  }
}

TEST(Capture, NoDisplayAnswersMinusTwo) {
  FakeCapture f;
  f.services->plan(ContentPlan{.content = content({}, std::nullopt)});
  EXPECT_EQ(f.capture->start(32000), -2);
  const auto lines = f.log->lines();
  EXPECT_EQ(lines.at(2), (LogLine{LogLevel::info, "SCK: found 0 displays"}));
  EXPECT_EQ(lines.back(), (LogLine{LogLevel::error, "SCK: no display found!"}));
  // The lines are starting, getting content, the count and the error: the start gives up before it
  // configures a stream.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_FALSE(f.capture->running());
  EXPECT_FALSE(f.capture->has_stream());
  // The requested rate is kept even though the start failed.
  EXPECT_EQ(f.capture->desired_rate(), 32000.0);
  EXPECT_TRUE(f.services->streams().empty());
  // A failed start must not block a later one: with a display present, the same object starts
  // normally.
  f.services->plan(ContentPlan{.content = content({4}, 4)});
  EXPECT_EQ(f.capture->start(32000), 0);
  EXPECT_TRUE(f.capture->running());
}

TEST(Capture, FailuresAnswerMinusOneAndLeaveTheObjectIdle) {
  const Error refused{"PulseAudio", 6, "Connection refused"};
  const Error bad{"PulseAudio", 2, "Invalid argument"};
  struct Case {
    const char* name;
    std::function<void(syscap::fake::FakeServices&)> arrange;
    std::string error_text;                     // in the FAILED line
    std::vector<std::string> stream_calls;      // of the one stream made; none when empty
  };
  // Each case fails one step later than the one before, and the expected calls end with the step
  // that failed. The content case is the odd one: the log shows the capture's own code -3 text,
  // not the planned "Connection refused", while the other three pass the error's text through.
  const std::vector<Case> cases = {
      {"content error", [&](auto& s) { s.plan(ContentPlan{.error = refused}); },
       "Error Domain=SCK Code=-3 \"Timed out getting shareable content\"", {}},
      {"screen output", [&](auto& s) { s.screen_output_error = bad; }, bad.text(), {"add_output 0 sck.video.queue"}},
      {"audio output", [&](auto& s) { s.audio_output_error = bad; }, bad.text(),
       {"add_output 0 sck.video.queue", "add_output 1 sck.audio.queue"}},
      {"capture start", [&](auto& s) { s.start_error = refused; }, refused.text(),
       {"add_output 0 sck.video.queue", "add_output 1 sck.audio.queue", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapture f;
    c.arrange(*f.services);
    EXPECT_EQ(f.capture->start(22050), -1);
    EXPECT_EQ(f.log->lines().back(), (LogLine{LogLevel::error, kFailed + c.error_text}));
    EXPECT_FALSE(f.capture->running());
    EXPECT_FALSE(f.capture->has_stream());
    EXPECT_EQ(f.capture->desired_rate(), 22050.0);
    // A content error comes before any stream exists. The other failures leave one stream behind,
    // which must not be capturing.
    if (c.stream_calls.empty()) {
      EXPECT_TRUE(f.services->streams().empty());
    } else {
      ASSERT_EQ(f.services->streams().size(), 1u);
      EXPECT_EQ(f.services->last_stream()->calls, c.stream_calls);
      EXPECT_FALSE(f.services->last_stream()->capturing);
    }
    // Cleared so that the check below sees only what stop() logs.
    f.log->clear();
    EXPECT_EQ(f.capture->stop(), 0);  // idle: nothing to stop, nothing logged
    EXPECT_TRUE(f.log->lines().empty());
  }
}

TEST(Capture, RatesOfZeroOrBelowFailBeforeAnyCall) {
  for (int rate : {0, -1, -48000}) {
    FakeCapture f;
    EXPECT_EQ(f.capture->start(rate), -1);
    // The rate is logged first and refused next; the zero queries below show that the services
    // weren't asked for displays.
    EXPECT_EQ(f.log->texts(), (std::vector<std::string>{"SCK: starting with sample rate " + std::to_string(rate),
                                                        kFailed + "Error Domain=SCK Code=-1 \"Invalid sample rate " +
                                                            std::to_string(rate) + "\""}));
    EXPECT_EQ(f.services->queries(), 0);
    EXPECT_FALSE(f.capture->running());
  }
}

TEST(Capture, StopEndsCaptureOnceAndReadsYieldNothingAfter) {
  FakeCapture f;
  EXPECT_EQ(f.capture->stop(), 0);  // first call, idle
  EXPECT_TRUE(f.log->lines().empty());
  ASSERT_EQ(f.capture->start(48000), 0);
  const std::vector<float> samples = {1, 2, 3};
  ASSERT_TRUE(f.feed(samples));
  f.log->clear();
  EXPECT_EQ(f.capture->stop(), 0);
  EXPECT_EQ(f.capture->stop(), 0);
  // Two stops give one line: the second finds the object idle and logs nothing.
  EXPECT_EQ(f.log->lines(), (std::vector<LogLine>{{LogLevel::standard, "SCK: stopped"}}));
  EXPECT_EQ(f.services->last_stream()->calls.back(), "stop");
  EXPECT_FALSE(f.capture->running());
  EXPECT_FALSE(f.capture->has_stream());
  EXPECT_EQ(f.capture->ring().size(), 3);  // still held, but not handed out
  float dest[8] = {};
  // Three samples are still in the ring, so the 0 comes from the stopped state and not from an
  // empty buffer.
  EXPECT_EQ(f.capture->read(dest, 8), 0);
  EXPECT_FALSE(f.feed(samples));  // the stopped stream delivers no more
}

TEST(Capture, ReadsWhileRunning) {
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  // The -1 marks slots that no read has written.
  float dest[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  EXPECT_EQ(f.capture->read(dest, 8), 0);  // nothing arrived yet
  const std::vector<float> samples = {1, 2, 3, 4, 5};
  ASSERT_TRUE(f.feed(samples));
  // The reads with no destination, a zero count or a negative count must not consume samples; the
  // reads after them still get all five.
  EXPECT_EQ(f.capture->read(nullptr, 8), 0);  // no destination: nothing taken
  EXPECT_EQ(f.capture->read(dest, 0), 0);
  EXPECT_EQ(f.capture->read(dest, -3), 0);
  EXPECT_EQ(f.capture->read(dest, 2), 2);
  // Asks for 8 but gets the 3 that are left: a short read returns what there is and doesn't pad
  // the rest, so the last three slots stay -1.
  EXPECT_EQ(f.capture->read(dest + 2, 8), 3);
  EXPECT_EQ(std::vector<float>(dest, dest + 8), (std::vector<float>{1, 2, 3, 4, 5, -1, -1, -1}));
}

TEST(Capture, ARestartBeginsWithTheNewCapturesSamples) {
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  // Fed but deliberately not read, so these samples are still held when the first capture stops.
  const std::vector<float> old_samples = {9, 9, 9};
  ASSERT_TRUE(f.feed(old_samples));
  f.capture->stop();
  ASSERT_EQ(f.capture->start(16000), 0);
  EXPECT_EQ(f.services->streams().size(), 2u);
  EXPECT_EQ(f.services->last_stream()->config.sample_rate, 16000);
  EXPECT_EQ(f.capture->desired_rate(), 16000.0);
  // Empty before anything new is fed: the three nines of the first capture must not reach a reader
  // of the second.
  EXPECT_EQ(f.drain(), std::vector<float>{});
  const std::vector<float> fresh = {1, 2};
  ASSERT_TRUE(f.feed(fresh));
  EXPECT_EQ(f.drain(), fresh);
}

TEST(Capture, AStreamThatEndsOnItsOwnIsNoticed) {
  FakeCapture f;
  ASSERT_EQ(f.capture->start(48000), 0);
  const std::vector<float> samples = {1, 2, 3};
  ASSERT_TRUE(f.feed(samples));
  f.log->clear();
  // Ends the stream from the service's side, with no stop() call on the capture object.
  f.services->end_stream(Error{"PulseAudio", 7, "Connection terminated"});
  EXPECT_EQ(f.log->lines(), (std::vector<LogLine>{{LogLevel::error, "SCK: stream stopped with error: Error Domain=PulseAudio "
                                                                    "Code=7 \"Connection terminated\""}}));
  // Unlike after stop(), samples that arrived before the stream ended by itself can still be read.
  EXPECT_EQ(f.drain(), samples);  // what it delivered is still handed out
  // The next start builds a new stream rather than answering "already running".
  ASSERT_EQ(f.capture->start(48000), 0);
  EXPECT_EQ(f.services->streams().size(), 2u);
  // The stream that ended by itself has also been stopped by the time its successor runs.
  EXPECT_EQ(f.services->streams()[0]->calls.back(), "stop");
  EXPECT_TRUE(f.services->last_stream()->capturing);
  EXPECT_EQ(f.log->texts().back(), "SCK: \u2705 SUCCESSFULLY started @ 48000 Hz stereo\u2192mono");
}

// Two threads start the capture, one of them also stopping it, while a third feeds and a fourth
// reads. The fed numbers only ever rise, so a sample that is repeated, reordered or left over from
// an earlier capture reaches the reader as a value no higher than the last one.
TEST(Capture, ReadsRaceStartsAndStopsWithoutMixingCaptures) {
  FakeCapture f;
  std::atomic<bool> done{false};
  std::atomic<bool> ordered{true};
  std::atomic<long> received{0};
  std::thread reader([&] {
    std::vector<float> buf(64);
    float last = -1;
    while (!done) {
      const auto n = f.capture->read(buf.data(), 64);
      for (int i = 0; i < n; ++i) {
        // Gaps are allowed, since samples held at a stop may be lost; only a value that doesn't
        // rise counts as a failure.
        if (buf[static_cast<std::size_t>(i)] <= last) ordered = false;
        last = buf[static_cast<std::size_t>(i)];
      }
      received += n;
    }
  });
  std::thread writer([&] {
    std::vector<float> block(32);
    float next = 0;
    // Floats count exactly only up to 2^24: the writer stops well before that.
    while (!done && next < float(1 << 23)) {
      for (auto& v : block) v = next++;
      // A refused block gives its numbers back: if `next` went from 32 to 64, it returns to 32.
      // Otherwise the refusals between captures would use up the range and end the writer early.
      if (!f.feed(block)) next -= 32;
    }
  });
  std::thread other_control([&] {
    // Starts without stopping, so these calls meet both the starts and the stops of the main loop.
    for (int i = 0; i < 200; ++i) (void)f.capture->start(48000);
  });
  for (int i = 0; i < 200; ++i) {
    (void)f.capture->start(48000);
    // Leaves the writer and reader a moment in which the capture is running.
    std::this_thread::sleep_for(100us);
    f.capture->stop();
  }
  // Joined before `done` is set, so that reads and feeds go on until the last start has returned.
  other_control.join();
  done = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(ordered);
  // Without this, a run in which the reader got no samples would pass the order check with nothing
  // tested.
  EXPECT_GT(received.load(), 0);
  // Each stream that was made was stopped again, or is the one still running.
  const auto streams = f.services->streams();
  // The last stream is left out because the other thread may start one after the final stop.
  // Writing `i + 1 < size` also copes with an empty list, where `size - 1` would wrap around.
  for (std::size_t i = 0; i + 1 < streams.size(); ++i) EXPECT_FALSE(streams[i]->capturing);
}

}  // namespace
