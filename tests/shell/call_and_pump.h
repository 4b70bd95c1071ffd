// Calling a command from a test that drives WebKitGTK windows, with the GTK loop running meanwhile.
#pragma once

#include "dispatch/dispatch.h"
#include "shell/pump_until.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace testsupport {

// Dispatches `name` and pumps the GTK loop until its reply comes, `limit` at most ("no answer"
// then). The reply comes from a runtime thread into memory of its own, which the responder keeps:
// a reply later than the wait lands there, not in this returned frame.
inline dispatch::Reply call_and_pump(dispatch::Dispatcher& d, std::string name, core::json args = core::json::object(),
                                     std::string window = "main",
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  struct Out {
    std::mutex m;
    std::optional<dispatch::Reply> reply;
  };
  auto out = std::make_shared<Out>();
  d.dispatch_or_reject({std::move(name), std::move(args), std::move(window), [out](dispatch::Reply r) {
                          std::lock_guard l(out->m);
                          out->reply = std::move(r);
                        }});
  pump_until(
      [&] {
        std::lock_guard l(out->m);
        return out->reply.has_value();
      },
      limit);
  std::lock_guard l(out->m);
  return out->reply.value_or(dispatch::Reply::failure("no answer"));
}

}  // namespace testsupport
