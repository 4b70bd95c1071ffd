/*
 * Registers the page's open_url command: the address is read before the body runs, handed to
 * window::open_web_url, and answered with null unless that call throws.
 */
#include "commands/browser/browser_commands.h"

#include "dispatch/dispatch.h"
#include "window/opener.h"

namespace commands::browser {

namespace {

dispatch::SyncBody open_url_command(const dispatch::Args& a) {
  auto url = a.get<std::string>("url");
  return [url]() -> core::json {
    ::window::open_web_url(url);
    return nullptr;
  };
}

}  // namespace

dispatch::CommandTable browser_commands() {
  return {
      dispatch::Command::sync("open_url", open_url_command),
  };
}

}  // namespace commands::browser
