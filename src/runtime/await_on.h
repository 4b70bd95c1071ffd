// Awaiting a coroutine that runs on another pool (the database's threads, a blocking pool).
#pragma once

#include <boost/asio.hpp>

namespace runtime {

// Runs `body` on `ex` and yields its result or rethrows its failure. The awaiting task's abort is
// not handed on: the job cannot be interrupted anyway, and Asio 1.81 throws out of the pool's
// thread (ending the process) when a coroutine it spawned sees a cancellation after its body is
// done. An aborted task ends at its next wait instead.
template <class T, class E>
boost::asio::awaitable<T> await_on(E& ex, boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  auto op = asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(op);
}

}  // namespace runtime
