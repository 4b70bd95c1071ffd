// Listens on the service's fixed port 8765: runs serially.
#include "audio/capture_server.h"
#include "audio/fsm/transcription_client.h"
#include "state/app_state.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class NoMachine : public state::SessionMachine {
 public:
  runtime::Awaitable<void> handle(audio::fsm::SessionEvent) override { co_return; }
  audio::fsm::SessionState state() const override { return audio::fsm::SessionState::Idle; }
};

// This process's service did not start and no address is configured: another program on the
// service's port gets none of the recording's audio.
TEST(TranscriptionClientPort, NoAudioToAForeignListener) {
  unsetenv("TRANSCRIBE_WS_URL");
  testcapture::CaptureServer foreign(8765);
  testsupport::TestApp t;
  auto st = state::AppState::create(t.app, [](const core::AppHandle&) { return std::make_unique<NoMachine>(); });
  st.current_recording_id->set("rec_1");
  t.app->manage(std::make_shared<state::StateMutex>(std::move(st)));

  auto mic = runtime::channel<std::vector<float>>(100);
  auto spk = runtime::channel<std::vector<float>>(100);
  for (int i = 0; i < 50; ++i) mic.first.try_send(std::vector<float>(960, 0.3f));
  auto task = t.rt->spawn([app = t.app, m = std::move(mic.second), s = std::move(spk.second)]() mutable
                          -> runtime::Awaitable<void> {
    co_await audio::fsm::connect_to_transcription_server(app, std::move(m), std::move(s));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mic.first.reset();
  spk.first.reset();
  ASSERT_TRUE(task.join_blocking_for(std::chrono::seconds(5)));
  EXPECT_TRUE(foreign.connections().empty());
}

}  // namespace
