// Opening web addresses in the desktop's default handler through `xdg-open`.
#pragma once

#include "dispatch/table.h"

#include <sys/types.h>

#include <string>

namespace commands::browser {

// Refuses anything but an absolute http or https address (throws core::Error naming the value);
// privacy-pane addresses are refused with a text that says Linux has none.
void check_url(const std::string& url);

// Starts `xdg-open <url>` (found on PATH) without a shell, stdin from /dev/null, and reaps it in
// the background; returns its process id. Throws core::Error when it cannot be started.
pid_t start_opener(const std::string& url);

// check_url, then start_opener; returns at once.
void open_url(const std::string& url);

// The address without its credentials, query and fragment, for the log and failure texts.
std::string loggable(const std::string& url);

// open_url.
dispatch::CommandTable browser_commands();

}  // namespace commands::browser
