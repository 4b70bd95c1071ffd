#include "syscap/core/content_wait.h"

#include <future>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

namespace syscap {

std::string Error::text() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
}

namespace {

// The fetch task's hand-over cell; a late store after the deadline may meet the caller's read.
struct ContentSlot {
  std::mutex m;
  std::optional<ShareableContent> content;
};

struct Answer {
  std::optional<ShareableContent> content;
  std::optional<Error> error;
};

void fetch(std::shared_ptr<CaptureServices> services, std::shared_ptr<LogSink> log, std::shared_ptr<ContentSlot> slot,
           std::shared_ptr<std::counting_semaphore<>> signal) {
  // The completion only resumes this task; everything after it runs here, not in the back-end.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto once = std::make_shared<std::once_flag>();
  auto resumed = promise->get_future();
  services->get_shareable_content(ContentQuery{}, [promise, once](std::optional<ShareableContent> c, std::optional<Error> e) {
    std::call_once(*once, [&] { promise->set_value(Answer{std::move(c), std::move(e)}); });
  });
  promise.reset();
  services.reset();
  Answer answer;
  try {
    answer = resumed.get();
  } catch (const std::future_error&) {
    return;  // the back-end dropped the query unanswered: the caller waits out its limit
  }
  if (answer.error) {
    log->log(LogLevel::error, "SCK: shareable content error: " + answer.error->text());
  } else if (answer.content) {
    std::lock_guard l(slot->m);
    slot->content = std::move(answer.content);
  }
  signal->release();
}

Error timeout_error() { return Error{"SCK", -3, "Timed out getting shareable content"}; }

}  // namespace

Outcome<ShareableContent> await_shareable_content(const std::shared_ptr<CaptureServices>& services,
                                                  const std::shared_ptr<LogSink>& log, std::chrono::duration<double> limit) {
  auto slot = std::make_shared<ContentSlot>();
  auto signal = std::make_shared<std::counting_semaphore<>>(0);
  try {
    std::thread(fetch, services, log, slot, signal).detach();
  } catch (const std::system_error&) {
    return timeout_error();  // no thread for the fetch task: nothing can answer
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  (void)signal->try_acquire_until(deadline);
  std::lock_guard l(slot->m);
  if (slot->content) return std::move(*slot->content);
  return timeout_error();
}

}  // namespace syscap
