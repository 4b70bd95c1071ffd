/*
 * Connects the WebKit signals that decide where a web view may go and that report a page failing
 * to load. keep_on_app_origin holds a view on the application's page and passes web links to the
 * browser, while watch_navigations leaves the choice to the caller's hook. In the policy handlers
 * FALSE passes the decision on to the next handler or WebKit's default, and TRUE ends it, so with
 * both connected the hook sees only what the earlier handler let through.
 */
#include "shell/navigation.h"
#include "shell/log.h"

#include "core/log.h"
#include "window/opener.h"

#include <webkit2/webkit2.h>

namespace shell {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A response decision is another class without a navigation action, so the cast below would not
  // hold for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) uri = "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A new window counts as asked for even without a gesture; a page that navigates by script alone
  // does not, and ends at the refusal below.
  const bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                     webkit_navigation_action_is_user_gesture(action);
  if (asked && ::window::is_web_url(uri)) {
    // An exception must not pass through the GLib signal emission that called this handler.
    try {
      ::window::open_web_url(uri);
      log()->info("[Window] Opened {} in the browser instead of the application's window",
                  ::window::loggable_url(uri));
    } catch (const std::exception& e) {
      log()->warn("[Window] Could not open a link in the browser: {}", e.what());
    }
    return TRUE;
  }
  log()->warn("[Window] Refused to leave the application's page for {}", ::window::loggable_url(uri));
  return TRUE;
}

using NavigationHook = std::function<bool(const std::string&)>;

gboolean on_watched_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The senses are opposite: the hook's true means allowed, which is FALSE (not handled) to
  // WebKit. A missing address reaches the hook as an empty string.
  if ((*static_cast<NavigationHook*>(p))(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void watch_navigations(WebKitWebView* web, std::function<bool(const std::string& uri)> allow) {
  // The closure owns the heap copy of the hook and deletes it when the handler is disconnected or
  // the view is finalized.
  g_signal_connect_data(web, "decide-policy", G_CALLBACK(on_watched_policy), new NavigationHook(std::move(allow)),
                        +[](gpointer p, GClosure*) { delete static_cast<NavigationHook*>(p); }, GConnectFlags(0));
}

namespace {
using LoadFailureHook = std::function<void(const std::string&, const std::string&)>;

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  // A navigation that the policy blocked (the sign-in window's callback) or that a newer one
  // replaced is not a failure of the page.
  if (!error || error->domain == WEBKIT_POLICY_ERROR || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  (*static_cast<LoadFailureHook*>(data))(uri ? uri : "", error->message ? error->message : "");
  // TRUE keeps WebKit from loading its own error page over what the hook does.
  return TRUE;
}
}  // namespace

void watch_load_failures(WebKitWebView* web, LoadFailureHook failed) {
  g_signal_connect_data(web, "load-failed", G_CALLBACK(on_load_failed), new LoadFailureHook(std::move(failed)),
                        +[](gpointer p, GClosure*) { delete static_cast<LoadFailureHook*>(p); }, GConnectFlags(0));
}

// Compares parsed parts, not a prefix, so a host such as localhost.example fails. A port, a user
// name, null or text that does not parse fails too.
bool is_app_origin(const char* uri) {
  if (!uri) return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const bool ok = g_strcmp0(g_uri_get_scheme(u), "app") == 0 && g_strcmp0(g_uri_get_host(u), "localhost") == 0 &&
                  g_uri_get_port(u) == -1 && g_uri_get_userinfo(u) == nullptr;
  g_uri_unref(u);
  return ok;
}

void keep_on_app_origin(WebKitWebView* web) {
  g_signal_connect(web, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace shell
