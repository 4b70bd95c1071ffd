// Calling a command as the page does, from a test: through the dispatcher, with an unknown name
// answered "Command <name> not found" rather than never.
#pragma once

#include "dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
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

// A fixture's calls to its own dispatcher (the member `d`), as the window `as_window` (the page's main
// window unless the fixture says otherwise): `Fixture` derives from `CommandCalls<Fixture>`.
template <class Fixture>
struct CommandCalls {
  std::string as_window = "main";

  // The call started; the future holds its reply.
  std::future<dispatch::Reply> start(const std::string& name, core::json args = core::json::object()) {
    return start_command(static_cast<Fixture&>(*this).d, name, std::move(args), as_window);
  }
  // The reply, waited for (as the window `label` when one is given); a call that does not answer
  // within 20 s is a failure of the test, named.
  dispatch::Reply call(const std::string& name, core::json args = core::json::object(), std::string label = {}) {
    auto f = start_command(static_cast<Fixture&>(*this).d, name, std::move(args), label.empty() ? as_window : label);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return f.get();
  }
  // The result of a call that must succeed.
  core::json ok(const std::string& name, core::json args = core::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.result();
  }
};

}  // namespace testsupport
