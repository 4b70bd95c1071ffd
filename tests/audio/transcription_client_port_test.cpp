// Listens on the service's fixed port 8765: no other test that may bind it runs meanwhile.
#include "audio/capture_server.h"
#include "audio/transcription_client/transcription_client.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// This process's service did not start and no address is configured: another program on the
// service's port gets none of the recording's audio.
TEST(TranscriptionClientPort, NoAudioToAForeignListener) {
  unsetenv("TRANSCRIBE_WS_URL");
  testcapture::CaptureServer foreign(8765);
  testsupport::TestApp t;
  // The recording's start has finished without a service of this process.
  state::TranscriptSink sink;
  sink.current_recording_id = runtime::make_shared_cell<std::optional<std::string>>("rec_1");
  sink.own_service = []() -> runtime::Awaitable<bool> { co_return false; };

  auto mic = runtime::channel<std::vector<float>>(100);
  auto spk = runtime::channel<std::vector<float>>(100);
  for (int i = 0; i < 50; ++i) mic.first.try_send(std::vector<float>(960, 0.3f));
  auto task = t.rt->spawn([app = t.app, m = std::move(mic.second), s = std::move(spk.second),
                           sink = std::move(sink)]() mutable -> runtime::Awaitable<void> {
    co_await audio::transcription_client::connect_to_transcription_server(app, std::move(m), std::move(s),
                                                                          std::move(sink));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mic.first.reset();
  spk.first.reset();
  ASSERT_TRUE(task.join_blocking_for(std::chrono::seconds(5)));
  EXPECT_TRUE(foreign.connections().empty());
}

}  // namespace
