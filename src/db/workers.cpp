/*
 * Hands posted jobs to a fixed set of threads that share one mutex. A job goes straight into an
 * idle thread's slot, or into a queue that threads empty as they finish. Jobs, upkeep and
 * completions run with the mutex released, so they may post again.
 */
#include "db/workers.h"

#include "core/error.h"

namespace db {

Workers::Workers(unsigned threads) {
  // Holding the lock keeps the new threads out of their loop until the vector is complete.
  std::lock_guard l(m_);
  for (unsigned i = 0; i < threads; ++i) {
    auto& t = *threads_.emplace_back(std::make_unique<Thread>());
    t.thread = std::thread([this, &t] { serve(t); });
  }
}

void Workers::stop() {
  {
    std::lock_guard l(m_);
    stopping_ = true;
    for (auto& t : threads_) t->wake.notify_one();
  }
  for (auto& t : threads_)
    if (t->thread.joinable()) t->thread.join();
}

void Workers::post(Job job) {
  std::lock_guard l(m_);
  if (stopping_) throw core::Error("the database is closed");
  if (idle_.empty()) {
    waiting_.push_back(std::move(job));
    return;
  }
  Thread& t = *idle_.back();
  idle_.pop_back();
  t.idle = false;
  t.job = std::move(job);
  t.wake.notify_one();
}

void Workers::on_each_soon(std::function<void()> fn) {
  std::lock_guard l(m_);
  for (auto& t : threads_) {
    t->upkeep = fn;
    t->wake.notify_one();
  }
}

void Workers::serve(Thread& t) {
  std::unique_lock l(m_);
  for (;;) {
    if (t.upkeep) {
      auto upkeep = std::move(t.upkeep);
      t.upkeep = nullptr;
      l.unlock();
      upkeep();
      l.lock();
      // Loops again because an idle thread stays in idle_ during upkeep, so post may have filled
      // its slot meanwhile.
      continue;
    }
    // A thread not yet counted idle, such as one just started, takes queued work here.
    if (!t.job && !t.idle && !waiting_.empty()) {
      t.job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (t.job) {
      auto job = std::move(t.job);
      t.job = nullptr;
      l.unlock();
      auto then = job();
      job = nullptr;
      l.lock();
      // Counted idle (or given the next waiting job) before its caller hears of the end.
      if (!waiting_.empty()) {
        t.job = std::move(waiting_.front());
        waiting_.pop_front();
      } else {
        t.idle = true;
        idle_.push_back(&t);
      }
      l.unlock();
      then();
      then = nullptr;
      l.lock();
      continue;
    }
    // No job and none waiting: a thread stops only then, so every job posted runs.
    if (stopping_) return;
    if (!t.idle) {
      t.idle = true;
      idle_.push_back(&t);
    }
    t.wake.wait(l);
  }
}

}  // namespace db
