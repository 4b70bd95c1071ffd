// What the application's web views may load: only the page's own origin, app://localhost/. A
// link or a dropped file that leads elsewhere is refused; web addresses open in the browser.
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// True for an address of the page's own origin (app://localhost, no port or user).
bool is_app_origin(const char* uri);

// Refuses every navigation of `web` (any frame) that leaves the page's origin and every new
// window; an http or https address asked for by a click or a new window goes to the default
// browser instead.
void keep_on_app_origin(WebKitWebView* web);

// Asks `allow` about every navigation and new-window request of `web` before it happens; a false
// answer blocks it.
void watch_navigations(WebKitWebView* web, std::function<bool(const std::string& uri)> allow);
// Calls `failed` with the address and the error text when the view's main page cannot be loaded
// (not for blocked or cancelled navigations), in place of the view's own error page.
void watch_load_failures(WebKitWebView* web, std::function<void(const std::string& uri, const std::string& error)> failed);

}  // namespace shell
