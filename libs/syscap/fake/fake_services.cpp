/*
 * An in-memory back-end whose answers are set by its user: content queries follow the current
 * plan, and streams fail or start according to the error fields. Each stream writes its calls into
 * a shared record that outlives it, so they can be checked afterwards. Buffers and stream ends are
 * injected through deliver and end_stream. One mutex, m_, covers the services object and its
 * streams.
 */
#include "syscap/fake/fake_services.h"

namespace syscap::fake {

ShareableContent one_display() {
  ShareableContent c;
  c.displays.push_back(Display{1, "display-1", "display-1.monitor"});
  c.main_display = 1;
  return c;
}

namespace {

class FakeStream final : public Stream {
 public:
  FakeStream(FakeServices& owner, std::mutex& m, std::shared_ptr<StreamRecord> record)
      : owner_(owner), m_(m), record_(std::move(record)) {}
  ~FakeStream() override { stop_capture(); }

  std::optional<Error> add_output(StreamOutput& output, OutputType type, const DispatchQueue& queue) override {
    std::lock_guard l(m_);
    const auto t = static_cast<std::int64_t>(type);
    record_->calls.push_back("add_output " + std::to_string(t) + " " + queue.label);
    const auto& error = type == OutputType::screen ? owner_.screen_output_error : owner_.audio_output_error;
    if (error) return error;
    // Registered only on success, while the call is recorded either way, e.g. "add_output 1
    // sck.audio.queue".
    record_->outputs[t] = &output;
    return std::nullopt;
  }

  std::optional<Error> start_capture(std::chrono::milliseconds) override {
    std::lock_guard l(m_);
    record_->calls.push_back("start");
    // A planned error leaves `capturing` false, so the stop_capture that follows a failed start
    // records no "stop".
    if (owner_.start_error) return owner_.start_error;
    record_->capturing = true;
    return std::nullopt;
  }

  void stop_capture() override {
    // deliver holds this mutex while the output runs, so taking it waits for a buffer in progress;
    // afterwards `capturing` is false and no later one gets through.
    std::lock_guard l(m_);
    if (!record_->capturing) return;
    record_->calls.push_back("stop");
    record_->capturing = false;
  }

 private:
  // The stream borrows its owner and the owner's mutex, so the services object must outlive it.
  FakeServices& owner_;
  std::mutex& m_;
  std::shared_ptr<StreamRecord> record_;
};

}  // namespace

FakeServices::FakeServices() { plan_.content = one_display(); }

FakeServices::~FakeServices() {
  // Waits out the delays still pending, so their handlers have run by the end. Handlers in held_
  // are dropped unanswered.
  for (auto& t : delayed_) t.join();
}

void FakeServices::plan(ContentPlan plan) {
  std::lock_guard l(m_);
  plan_ = std::move(plan);
}

void FakeServices::get_shareable_content(const ContentQuery& query, ContentHandler done) {
  std::unique_lock l(m_);
  const std::size_t index = queries_.size();
  queries_.push_back(query);
  const ContentPlan plan = plan_;
  if (!plan.answer) {
    // Kept under the query's number, counted from 0, until complete_held is called with it.
    held_[index] = std::move(done);
    return;
  }
  auto content = plan.error ? std::nullopt : plan.content;
  if (plan.delay.count() == 0) {
    // Unlocked first because the handler may call back into this object, and m_ cannot be locked
    // twice by one thread.
    l.unlock();
    done(std::move(content), plan.error);
    return;
  }
  delayed_.emplace_back([plan, content, done = std::move(done)]() mutable {
    std::this_thread::sleep_for(plan.delay);
    done(std::move(content), plan.error);
  });
}

void FakeServices::complete_held(std::size_t i, std::optional<ShareableContent> content, std::optional<Error> error) {
  ContentHandler done;
  {
    std::lock_guard l(m_);
    auto it = held_.find(i);
    if (it == held_.end()) return;
    // Moved out and erased under the lock, so a handler is called at most once; a second call with
    // the same number does nothing.
    done = std::move(it->second);
    held_.erase(it);
  }
  done(std::move(content), std::move(error));
}

int FakeServices::queries() const {
  std::lock_guard l(m_);
  return static_cast<int>(queries_.size());
}

std::vector<ContentQuery> FakeServices::query_flags() const {
  std::lock_guard l(m_);
  return queries_;
}

std::vector<std::shared_ptr<StreamRecord>> FakeServices::streams() const {
  std::lock_guard l(m_);
  return streams_;
}

std::shared_ptr<StreamRecord> FakeServices::last_stream() const {
  std::lock_guard l(m_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::unique_ptr<Stream> FakeServices::create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                                    StreamDelegate& delegate) {
  std::lock_guard l(m_);
  auto record = std::make_shared<StreamRecord>();
  record->filter = filter;
  record->config = config;
  record->delegate = &delegate;
  streams_.push_back(record);
  return std::make_unique<FakeStream>(*this, m_, record);
}

bool FakeServices::deliver(std::int64_t type, const SampleBufferView& buffer) {
  // Under the lock, like a delivery thread that stop_capture waits for.
  std::lock_guard l(m_);
  // Only the newest stream receives buffers. True means that its output was called, not that the
  // samples were kept.
  if (streams_.empty() || !streams_.back()->capturing) return false;
  auto it = streams_.back()->outputs.find(type);
  if (it == streams_.back()->outputs.end()) return false;
  it->second->did_output_sample_buffer(type, buffer);
  return true;
}

void FakeServices::end_stream(const Error& error) {
  std::lock_guard l(m_);
  // The delegate runs under m_, so it must not call the stream or this object. `capturing` stays
  // true, so a later stop_capture still records "stop".
  if (!streams_.empty() && streams_.back()->capturing) streams_.back()->delegate->did_stop_with_error(error);
}

}  // namespace syscap::fake
