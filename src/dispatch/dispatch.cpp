/*
 * Keeps a map from command name to handlers and runs calls against it. install and the on_ setters
 * fill the map; dispatch looks the name up, refuses arguments nested too deep, then runs a
 * synchronous body on the calling thread, or tries the at-once answer and otherwise spawns a
 * coroutine. Copies of a call's responder share one flag, so whichever path answers first settles
 * it. The map has no lock, so registration has to finish before calls arrive on other threads.
 */
#include "dispatch/dispatch.h"

#include "core/log.h"

#include <atomic>

namespace dispatch {

namespace {

// Answers exactly once; a call whose task ends without an answer (the runtime shutting down) is
// answered with a failure instead of being left pending.
class OnceResponder {
 public:
  explicit OnceResponder(Responder r) : r_(std::make_shared<Responder>(std::move(r))) {}
  void operator()(Reply reply) {
    // exchange returns the flag's old value, so of two racing copies only the first sees false and
    // calls out; an empty Responder is skipped.
    if (!answered_->exchange(true) && *r_) (*r_)(std::move(reply));
  }
  std::shared_ptr<std::atomic<bool>> answered() const { return answered_; }
  std::shared_ptr<Responder> responder() const { return r_; }

 private:
  std::shared_ptr<Responder> r_;
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string too_deep_text(std::string_view name) {
  return "invalid args for command `" + std::string(name) + "`: nested deeper than " + std::to_string(kMaxArgsDepth) +
         " levels";
}

std::string not_available_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build";
}

Dispatcher::Dispatcher(core::AppHandle app) : app_(std::move(app)) {}

Dispatcher::Dispatcher(core::AppHandle app, const std::vector<CommandInfo>& known) : app_(std::move(app)) {
  for (const auto& c : known) declare(c.name, c.kind);
}

// A command without a body yet: it answers that it is not available.
void Dispatcher::declare(std::string_view name, Kind kind) {
  // A name already known keeps its entry even when the kind differs; entry() rejects the mismatch
  // when the body is set.
  if (entries_.count(name)) return;
  std::string n(name);
  Entry e{kind, {}, {}, {}, {}};
  if (kind == Kind::Async)
    e.async = [n](const Args&) -> AsyncBody {
      return [n]() -> runtime::Awaitable<json> { throw core::Error(not_available_text(n)); };
    };
  else
    e.sync = [n](const Args&) -> SyncBody { return [n]() -> json { throw core::Error(not_available_text(n)); }; };
  entries_.emplace(std::move(n), std::move(e));
}

Dispatcher::Entry& Dispatcher::entry(std::string_view name, Kind kind) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("unknown command " + std::string(name));
  if (it->second.kind != kind) throw std::logic_error("command " + std::string(name) + " registered with the wrong kind");
  return it->second;
}

// An asynchronous command has one body: registering either form replaces the other, and the
// answer at once that went with the body it replaces.
void Dispatcher::on_async(std::string_view name, AsyncHandler h) {
  auto& e = entry(name, Kind::Async);
  e.async = std::move(h);
  // dispatch uses async_text whenever it is set, so a leftover one would hide the new handler.
  e.async_text = nullptr;
  e.at_once = nullptr;
}
void Dispatcher::on_sync(std::string_view name, SyncHandler h) { entry(name, Kind::Sync).sync = std::move(h); }
void Dispatcher::on_async_text(std::string_view name, AsyncTextHandler h) {
  auto& e = entry(name, Kind::Async);
  e.async_text = std::move(h);
  e.async = nullptr;
  e.at_once = nullptr;
}

void Dispatcher::install(const CommandTable& table) {
  for (const Command& c : table) {
    declare(c.name, c.kind());
    if (auto* a = std::get_if<AsyncHandler>(&c.handler)) {
      on_async(c.name, *a);
      // Set after on_async, which clears at_once; the other order would lose it.
      entry(c.name, Kind::Async).at_once = c.at_once;
    }
    else if (auto* s = std::get_if<SyncHandler>(&c.handler)) on_sync(c.name, *s);
    else on_async_text(c.name, std::get<AsyncTextHandler>(c.handler));
  }
}

bool Dispatcher::dispatch(Call call) {
  auto it = entries_.find(call.name);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  OnceResponder respond(std::move(call.respond));
  if (core::depth_exceeds(call.args, kMaxArgsDepth)) {
    respond(Reply::failure(too_deep_text(call.name)));
    return true;
  }
  if (e.kind == Kind::Sync) {
    try {
      Args args(call.name, std::move(call.args), app_, std::move(call.window));
      auto body = e.sync(args);
      respond(Reply::success(body()));
    } catch (const std::exception& ex) {
      respond(Reply::failure(core::error_text(ex)));
    }
    return true;
  }
  if (e.at_once) {
    try {
      // This attempt works on copies of the arguments and window, because an empty answer falls
      // through to the task below, which moves the originals.
      if (auto now = e.at_once(Args(call.name, call.args, app_, call.window))) {
        respond(Reply::success(std::move(*now)));
        return true;
      }
    } catch (const std::exception& ex) {
      respond(Reply::failure(core::error_text(ex)));
      return true;
    }
  }
  // Copied into the task so that it does not depend on the map entry, whose handlers a later
  // registration may replace.
  auto handler = e.async;
  auto text_handler = e.async_text;
  auto task = [handler, text_handler, respond, name = call.name, args = std::move(call.args),
               window = std::move(call.window), app = app_]() mutable -> runtime::Awaitable<void> {
    try {
      Args a(name, std::move(args), app, std::move(window));
      if (text_handler) {
        // The body stays in a named local because its coroutine may refer to the closure's
        // captures, which have to live until the co_await returns.
        auto body = text_handler(a);
        std::string text = co_await body();
        respond(Reply::success_text(std::move(text)));
      } else {
        auto body = handler(a);
        json result = co_await body();
        respond(Reply::success(std::move(result)));
      }
    } catch (const std::exception& ex) {
      respond(Reply::failure(core::error_text(ex)));
    }
  };
  auto answered = respond.answered();
  auto responder = respond.responder();
  // The completion handler runs after normal answers too, where the flag is already true and
  // nothing is sent. A task that ended without one, for example through an exception not derived
  // from std::exception, gets the failure text here.
  asio::co_spawn(app_->executor(), std::move(task), [answered, responder](std::exception_ptr) {
    if (!answered->exchange(true) && *responder) (*responder)(Reply::failure("Command was cancelled"));
  });
  return true;
}

void Dispatcher::dispatch_or_reject(Call call) {
  // Both copies are taken before the call is moved from, since for an unknown name dispatch
  // returns false with nothing answered.
  auto respond = call.respond;
  std::string name = call.name;
  if (!dispatch(std::move(call)) && respond) respond(Reply::failure(not_found_text(name)));
}

}  // namespace dispatch
