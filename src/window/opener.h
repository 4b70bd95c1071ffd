// Opening addresses in the desktop's default programs, with the one rule for web addresses that
// every caller (the page's `open_url`, links followed out of an application window) applies.
#pragma once

#include <string>
#include <string_view>

namespace window {

// The address without its credentials, query and fragment, for the log and failure texts.
std::string loggable_url(const std::string& url);

// An absolute http or https address with a host and no blank or control character.
bool is_web_url(std::string_view url);

// Refuses anything but a web address (throws core::Error naming the value); privacy-pane
// addresses are refused with a text that says Linux has none.
void check_web_url(const std::string& url);

// check_web_url, then hands the address to the desktop's opener (`os::open_with_system`); returns
// at once. Throws core::Error ("Failed to start xdg-open: ...") when the opener cannot start.
void open_web_url(const std::string& url);

}  // namespace window
