// The database pool's statement threads: each job goes to the thread that went idle last.
#pragma once

#include "runtime/runtime.h"

#include <boost/asio.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace db {

// A fixed set of threads that runs jobs, each on the thread that went idle most recently; with
// none idle, jobs wait in order for the first thread that ends its job. A caller that runs one
// statement after another so keeps to one thread, whose heap and caches still hold what its last
// statement used: handed round the threads in turn, as a pool that wakes its longest idle thread
// does, a search of common words took 10-25% longer than on one thread.
class Workers {
 public:
  explicit Workers(unsigned threads);
  ~Workers() { stop(); }
  // Runs the jobs still waiting, then joins the threads; no job may come after.
  void stop();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `job` on one of the threads and yields its result or rethrows its failure, resuming the
  // awaiting task on its own executor. The task's abort is not handed on: the job cannot be
  // interrupted, and the task ends at its next wait once the job is done.
  template <class F>
  auto run(F job) -> runtime::Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<Out> out;
    std::exception_ptr failed;
    auto start = [this, &job, &out, &failed](auto handler) {
      auto resume = std::make_shared<decltype(handler)>(std::move(handler));
      post([&job, &out, &failed, resume]() -> std::function<void()> {
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            out = true;
          } else {
            out.emplace(job());
          }
        } catch (...) {
          failed = std::current_exception();
        }
        return [resume] {
          auto ex = boost::asio::get_associated_executor(*resume);
          boost::asio::post(ex, [resume] { std::move (*resume)(); });
        };
      });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(start),
                                                                                      boost::asio::use_awaitable);
    if (failed) std::rethrow_exception(failed);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  // Has each thread run `fn` once, an idle one at once and a busy one after its job; returns at
  // once. A later call replaces a request a thread has not taken.
  void on_each_soon(std::function<void()> fn);

  unsigned size() const { return unsigned(threads_.size()); }

 private:
  // A job returns what is to run once its thread is counted idle again (resuming its caller, so
  // that the caller's next job finds this thread idle).
  using Job = std::function<std::function<void()>()>;
  struct Thread {
    std::condition_variable wake;
    Job job;
    std::function<void()> upkeep;
    bool idle = false;
    std::thread thread;
  };
  void post(Job job);
  void serve(Thread& t);

  std::mutex m_;
  // The idle threads, the one that went idle last at the back.
  std::vector<Thread*> idle_;
  std::deque<Job> waiting_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace db
