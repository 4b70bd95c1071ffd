// The last results of a recording reach its row however long the service takes to recognise the
// final audio, after a stop that does not wait for them: whole recordings on virtual devices,
// streamed through the real client to the real service, whose recogniser is a stand-in that takes
// a set time per window or waits to be let through.
#include "audio/platform/virtual_host.h"
#include "audio/transcription_client/transcription_client.h"
#include "recording_fixture.h"
#include "stand_in_service.h"
#include "state/recording_stopper.h"
#include "studio.h"
#include "support/log_capture.h"
#include "transcription/server.h"

#include <gtest/gtest.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

using namespace audio::platform;
using namespace std::chrono;
using core::json;
using testsupport::RecordingApp;
namespace server = transcription::server;

namespace {

using testsupport::StandInRecognizer;
using testsupport::StandInService;
using testsupport::studio;

// Holds every recognition until opened; answers "window <n>", counting from 1.
struct Gate {
  std::string pass() {
    std::unique_lock l(m);
    cv.wait_for(l, seconds(30), [&] { return open; });
    return "window " + std::to_string(++windows);
  }
  void set(bool o) {
    {
      std::lock_guard l(m);
      open = o;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int windows = 0;
};

// The final results the service sent for `id`'s session, as transcript lines ("[Mic] heard ...").
std::vector<std::string> final_lines(const testsupport::FakeShell& shell, std::size_t from) {
  std::vector<std::string> out;
  auto events = shell.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name != "transcript" || !e.payload.is_object() || e.payload.value("is_final", false) != true) continue;
    const auto source = e.payload.value("source", "");
    if (source != "mic" && source != "speaker") continue;
    out.push_back("[" + audio::transcription_client::source_label(source) + "] " + e.payload.value("text", ""));
  }
  return out;
}

bool has_source(const std::vector<std::string>& lines, const std::string& label) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(label, 0) == 0; });
}

}  // namespace

TEST(FinalResults, KeptInTheRowAtEveryRecogniserDelay) {
  RecordingApp a(studio());
  auto delay = std::make_shared<std::atomic<int>>(0);
  StandInService stand_in(a, [delay](const std::vector<float>& samples) {
    std::this_thread::sleep_for(milliseconds(delay->load()));
    return "heard " + std::to_string(samples.size()) + " samples";
  });
  auto& service = stand_in.service;

  struct Case {
    int delay_ms;
    int record_ms;
  };
  const Case cases[] = {{200, 2000}, {700, 2000}, {1100, 2000}, {1500, 2000},
                        {200, 6000}, {700, 6000}, {1100, 6000}, {1500, 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("recogniser " + std::to_string(c.delay_ms) + " ms, recording " + std::to_string(c.record_ms) + " ms");
    delay->store(c.delay_ms);
    const auto from = a.t.shell->events().size();
    auto r = a.call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    ASSERT_TRUE(r.ok) << r.error;
    const std::string id = r.value;
    std::this_thread::sleep_for(milliseconds(c.record_ms));
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(a.call("stop_recording").ok);
    const auto stop_took = steady_clock::now() - t0;
    // The stop's own limits: 100 ms, the capture thread, the mixer's grace, up to 5 s for the save
    // task and 500 ms; the service's recognition is not among them.
    EXPECT_LT(stop_took, seconds(10)) << duration_cast<milliseconds>(stop_took).count() << " ms";

    // Both sources' final results arrive, however late, and every one of them is in the row.
    std::vector<std::string> finals;
    std::string transcript;
    const auto until = steady_clock::now() + seconds(20);
    for (;;) {
      finals = final_lines(*a.t.shell, from);
      auto row = a.row(id);
      transcript = row ? row->transcript.value_or("") : "";
      const bool all_in = std::all_of(finals.begin(), finals.end(),
                                      [&](const std::string& l) { return transcript.find(l) != std::string::npos; });
      if ((has_source(finals, "[Mic] ") && has_source(finals, "[System] ") && all_in) || steady_clock::now() > until)
        break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::string seen;
    for (const auto& l : finals) seen += "\n  " + l;
    const auto told = "stop took " + std::to_string(duration_cast<milliseconds>(stop_took).count()) +
                      " ms; final results:" + (seen.empty() ? " none" : seen) + "\nrow's transcript:\n" + transcript;
    EXPECT_TRUE(has_source(finals, "[Mic] ")) << told;
    EXPECT_TRUE(has_source(finals, "[System] ")) << told;
    for (const auto& l : finals) EXPECT_NE(transcript.find(l), std::string::npos) << l << " missing; " << told;
    // The client is done before the next recording starts.
    for (int i = 0; i < 200 && service->open_sessions() > 0; ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(service->open_sessions(), 0) << "the service still holds the recording's session";
  }
}

namespace {

const core::json kStart = {{"micMuted", false}, {"speakerMuted", false}};

std::string transcript_of(RecordingApp& a, const std::string& id) {
  auto row = a.row(id);
  return row ? row->transcript.value_or("") : "";
}

// Waits until the final results since event `from` hold both sources and every one of them is in
// `id`'s row; gives the results.
std::vector<std::string> finals_in_row(RecordingApp& a, std::size_t from, const std::string& id) {
  std::vector<std::string> finals;
  const auto until = steady_clock::now() + seconds(20);
  for (;;) {
    finals = final_lines(*a.t.shell, from);
    const auto transcript = transcript_of(a, id);
    const bool all_in = std::all_of(finals.begin(), finals.end(),
                                    [&](const std::string& l) { return transcript.find(l) != std::string::npos; });
    if ((has_source(finals, "[Mic] ") && has_source(finals, "[System] ") && all_in) || steady_clock::now() > until)
      return finals;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

}  // namespace

// The stop answers while the service still recognises the recording's last audio. Those results
// reach the stopped recording's row afterwards, also when the next recording started at once; the
// next recording's row gets none of them, and its own last results stay in its own row.
TEST(FinalResults, ArriveAfterAFastStopAndStayWithTheirRecording) {
  RecordingApp a(studio());
  auto gate = std::make_shared<Gate>();
  StandInService stand_in(a, [gate](const std::vector<float>&) { return gate->pass(); });

  const auto from_a = a.t.shell->events().size();
  auto first = a.call("start_recording", kStart);
  ASSERT_TRUE(first.ok) << first.error;
  const std::string id_a = first.value;
  // Shorter than a window: the service recognises nothing before the end of the stream.
  std::this_thread::sleep_for(milliseconds(2000));
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(a.call("stop_recording").ok);
  const auto stop_took = steady_clock::now() - t0;
  // The stop's own waits are 100 ms, the capture thread's next look and 500 ms: it answers well
  // before the 2 s it would give a client that still reads results.
  EXPECT_LT(stop_took, milliseconds(2000)) << duration_cast<milliseconds>(stop_took).count() << " ms";
  EXPECT_TRUE(final_lines(*a.t.shell, from_a).empty());
  EXPECT_EQ(a.call("get_current_recording_id").value, nullptr);

  // The next recording starts at once, then the service gets through the last audio.
  auto second = a.call("start_recording", kStart);
  ASSERT_TRUE(second.ok) << second.error;
  const std::string id_b = second.value;
  EXPECT_NE(id_b, id_a);
  gate->set(true);
  const auto finals_a = finals_in_row(a, from_a, id_a);
  ASSERT_TRUE(has_source(finals_a, "[Mic] ")) << transcript_of(a, id_a);
  ASSERT_TRUE(has_source(finals_a, "[System] ")) << transcript_of(a, id_a);
  const auto transcript_a = transcript_of(a, id_a);
  for (const auto& l : finals_a) {
    EXPECT_NE(transcript_a.find(l), std::string::npos) << l << " missing from:\n" << transcript_a;
    EXPECT_EQ(transcript_of(a, id_b).find(l), std::string::npos) << l << " in the next recording";
  }
  auto row_a = a.finished_row(id_a);
  ASSERT_TRUE(row_a);
  EXPECT_TRUE(row_a->record_end);

  std::this_thread::sleep_for(milliseconds(1000));
  const auto from_b = a.t.shell->events().size();
  ASSERT_TRUE(a.call("stop_recording").ok);
  const auto finals_b = finals_in_row(a, from_b, id_b);
  ASSERT_TRUE(has_source(finals_b, "[Mic] ")) << transcript_of(a, id_b);
  for (const auto& l : finals_b) EXPECT_EQ(transcript_of(a, id_a).find(l), std::string::npos) << l;
  EXPECT_EQ(transcript_of(a, id_a), transcript_a);
}

// Quitting right after a stop waits, within its 3 s, for the stopped recording's last results, and
// says so when they take longer; they still reach the row later.
TEST(FinalResults, QuittingWaitsForThemWithinItsLimit) {
  RecordingApp a(studio());
  auto gate = std::make_shared<Gate>();
  StandInService stand_in(a, [gate](const std::vector<float>&) { return gate->pass(); });
  testsupport::LogCapture log("ostrel");
  auto stopper = a.t.app->try_state<state::RecordingStopper>();
  ASSERT_TRUE(stopper && stopper->stop);
  auto quit = [&] { a.t.rt->block_on([&]() -> runtime::Awaitable<void> { co_await stopper->stop(a.t.app); }); };
  const std::string too_late = "[STOP] Quitting before every stopped recording was finished";

  // The service finishes during the wait: the row has the results once quitting goes on.
  auto from = a.t.shell->events().size();
  auto r = a.call("start_recording", kStart);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value;
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_TRUE(a.call("stop_recording").ok);
  std::thread opener([&] {
    std::this_thread::sleep_for(milliseconds(500));
    gate->set(true);
  });
  quit();
  opener.join();
  auto finals = final_lines(*a.t.shell, from);
  EXPECT_TRUE(has_source(finals, "[Mic] "));
  EXPECT_TRUE(has_source(finals, "[System] "));
  const auto transcript = transcript_of(a, id);
  for (const auto& l : finals) EXPECT_NE(transcript.find(l), std::string::npos) << l << " missing from:\n" << transcript;
  EXPECT_FALSE(log.contains(too_late));

  // The service takes longer than the wait: quitting says so.
  gate->set(false);
  from = a.t.shell->events().size();
  r = a.call("start_recording", kStart);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string late = r.value;
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_TRUE(a.call("stop_recording").ok);
  quit();
  EXPECT_TRUE(log.contains(too_late));
  gate->set(true);
  finals = finals_in_row(a, from, late);
  EXPECT_TRUE(has_source(finals, "[Mic] ")) << transcript_of(a, late);
}
