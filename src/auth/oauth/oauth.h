// Sign-in with OAuth 2.0 and PKCE: the identity provider's login page opens in the window "auth",
// whose navigation to "ostrel://callback" is caught and blocked; the code found there is exchanged
// for tokens in the background, stored, and the page told by "auth-completed" or "auth-error".
// No code, verifier, state value or token is ever logged or put in an error text.
#pragma once

// `logout` (`auth::oauth::sign_out`) clears the stored sign-in, then the sign-in window's web data
// (`WindowSystem::clear_sign_in_web_data`: the shell gives that window an ephemeral WebKit context
// of its own, so the identity provider's cookies and storage go while the page's local storage
// stays), and revokes the refresh token in the background at the `revocation_endpoint` of the
// realm's discovery document (RFC 7009), when the provider names one.
//
// The sign-in window "auth" gets no bridge; `window::WindowSpec::on_navigation` is its hook: the
// shell asks it before every navigation, and the handler blocks "ostrel://callback" and starts the
// code exchange as a task; `on_load_failed` closes the window when its page cannot be loaded and
// sends "auth-error" with a plain message. The pending sign-in lives in `auth::oauth::AuthSlot`
// (registered at start-up); while the window is open, a second start keeps the window's own pending
// sign-in.

#include "core/app.h"
#include "runtime/runtime.h"

#include <string>

namespace auth::oauth {

inline constexpr const char* kAuthWindow = "auth";

// Makes a new pending sign-in and opens the window "auth" on the authorization URL, which it
// answers. While a window "auth" is open the pending sign-in stays the one that window belongs
// to, and the call fails with the shell's text.
runtime::Awaitable<std::string> start_auth_flow(core::AppHandle app, bool use_staging);

// Takes the pending sign-in, checks `state` against it and exchanges `code` for tokens, which it
// stores. Throws core::Error with the failure text.
runtime::Awaitable<void> handle_auth_callback(core::AppHandle app, std::string code, std::string state);

// The navigation handler of the window "auth" (main thread): false blocks the navigation. A
// redirect to "ostrel://callback" with a code and a state starts the exchange as a task.
bool on_auth_navigation(const core::AppHandle& app, const std::string& url);

// Signs out: removes the stored sign-in (the token store's clear_tokens), clears the sign-in
// window's web data so the next sign-in asks for the identity provider's password again, and
// revokes the refresh token at the provider where it offers revocation (in the background: a
// provider that does not answer never holds up the sign-out). Never fails.
runtime::Awaitable<void> sign_out(core::AppHandle app);

// The window "auth" could not load its page (offline, a host name that does not resolve, a refused
// connection): the window, which would show only the loader's raw error, is closed, and
// "auth-error" tells the page what happened in words the user can act on.
void on_auth_load_failed(const core::AppHandle& app, const std::string& url, const std::string& error);

}  // namespace auth::oauth
