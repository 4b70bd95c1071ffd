// Calling a command as the page does, from a test: through the dispatcher, with an unknown name
// answered "Command <name> not found" rather than never.
#pragma once

#include "dispatch/dispatch.h"

#include <future>
#include <memory>
#include <string>

namespace testsupport {

// Starts the call; the future holds its reply once the command has answered.
inline std::future<dispatch::Reply> start_command(dispatch::Dispatcher& d, std::string name,
                                                  core::json args = core::json::object(), std::string label = "main") {
  auto p = std::make_shared<std::promise<dispatch::Reply>>();
  auto f = p->get_future();
  d.dispatch_or_reject({std::move(name), std::move(args), std::move(label), [p](dispatch::Reply r) { p->set_value(std::move(r)); }});
  return f;
}

// The call's reply, waited for.
inline dispatch::Reply call_command(dispatch::Dispatcher& d, std::string name, core::json args = core::json::object(),
                                    std::string label = "main") {
  return start_command(d, std::move(name), std::move(args), std::move(label)).get();
}

}  // namespace testsupport
