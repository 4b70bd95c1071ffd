// Capture services for tests: the content query is answered as planned (at once, after a delay, with
// an error, or only when the test says), and each stream records what it was asked and lets the
// test deliver sample buffers and end it.
#pragma once

#include "syscap/core/services.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace syscap::fake {

struct ContentPlan {
  std::optional<ShareableContent> content{};  // answered when there is no error
  std::optional<Error> error{};
  std::chrono::milliseconds delay{0};  // answered from another thread after this delay
  bool answer = true;                  // false: held until complete_held()
};

// What one stream was given and asked; outlives the stream itself.
struct StreamRecord {
  ContentFilter filter;
  StreamConfiguration config;
  std::vector<std::string> calls;  // "add_output 0 sck.video.queue", "start", "stop"
  std::map<std::int64_t, StreamOutput*> outputs;
  StreamDelegate* delegate = nullptr;
  bool capturing = false;
};

class FakeServices final : public CaptureServices {
 public:
  FakeServices();
  ~FakeServices() override;

  void plan(ContentPlan plan);
  std::optional<Error> screen_output_error, audio_output_error, start_error;

  // Answers the held query number `i` (counting every query from 0).
  void complete_held(std::size_t i, std::optional<ShareableContent> content, std::optional<Error> error = std::nullopt);

  int queries() const;
  std::vector<ContentQuery> query_flags() const;
  std::vector<std::shared_ptr<StreamRecord>> streams() const;
  std::shared_ptr<StreamRecord> last_stream() const;

  // Delivers a buffer to the output of `type` of the last stream while it captures; false if none.
  bool deliver(std::int64_t type, const SampleBufferView& buffer);
  // The last stream ends on its own with `error`.
  void end_stream(const Error& error);

  void get_shareable_content(const ContentQuery& query, ContentHandler done) override;
  std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                        StreamDelegate& delegate) override;

 private:
  mutable std::mutex m_;
  ContentPlan plan_;
  std::vector<ContentQuery> queries_;
  std::map<std::size_t, ContentHandler> held_;
  std::vector<std::thread> delayed_;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
};

// One display, id 1, which is also the main display.
ShareableContent one_display();

}  // namespace syscap::fake
