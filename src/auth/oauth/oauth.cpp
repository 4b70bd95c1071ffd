/*
 * Signs the user in through a browser window, using the OAuth authorization code flow with PKCE,
 * and signs out again. start_auth_flow puts the verifier and state into the shared AuthSlot and
 * opens the window. on_auth_navigation catches the redirect and spawns callback_task, which has
 * handle_auth_callback take the pending sign-in, check the state and exchange the code for stored
 * tokens. The page learns the outcome from the events auth-completed and auth-error. Window work
 * is sent to the main thread and network work to the blocking pool.
 */
#include "auth/oauth/oauth.h"

#include "auth/config.h"
#include "auth/oauth/auth_state.h"
#include "auth/oauth/pkce.h"
#include "auth/revocation.h"
#include "auth/token_request.h"
#include "auth/token_store/token_store.h"
#include "core/log.h"
#include "window/window_system.h"

namespace auth::oauth {

namespace {

// Hides auth::log inside this namespace, so the lines here go to the logger named auth::oauth.
const auto& log() { return core::module_logger<"auth::oauth">(); }

std::shared_ptr<AuthSlot> slot_of(const core::AppHandle& app) {
  app->manage(std::make_shared<AuthSlot>());  // normally registered at start-up; keeps that one
  return app->try_state<AuthSlot>();
}

// Empties the slot under its lock, so a pending sign-in serves one callback; a second one finds
// nothing and fails.
std::optional<AuthState> take_pending(const core::AppHandle& app) {
  auto slot = slot_of(app);
  std::lock_guard l(slot->m);
  std::optional<AuthState> out = std::move(slot->pending);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset the
  // slot would still look filled.
  slot->pending.reset();
  return out;
}

// Exchanges the code and stores the tokens (blocking); throws with the failure text.
void exchange(const core::AppHandle& app, const std::string& code, const AuthState& pending) {
  TokenResponse r;
  try {
    // The provider hashes code_verifier and compares it with the challenge from the authorization
    // URL. OAuth also expects the redirect_uri to be the one used in that request.
    r = request_token(token_endpoint(pending.use_staging), {{"grant_type", "authorization_code"},
                                                            {"code", code},
                                                            {"code_verifier", pending.pkce_verifier},
                                                            {"client_id", kClientId},
                                                            {"redirect_uri", kRedirectUri}});
  } catch (const TokenRequestError& e) {
    throw core::Error("Token exchange failed: " + e.text());
  }
  // Without a refresh token the sign-in fails before anything is saved, even though an access
  // token has arrived.
  if (!r.refresh_token) throw core::Error("No refresh token received");
  try {
    token_store::save_tokens(app, r.access_token, *r.refresh_token, r.expires_in.value_or(token_store::kDefaultLifetime),
                             pending.use_staging);
  } catch (const core::Error& e) {
    throw core::Error("Failed to save tokens: " + e.text());
  }
}

runtime::Awaitable<void> close_auth_window(core::AppHandle app) {
  try {
    auto close = [app] {
      auto ws = window::windows(app);
      if (ws->exists(kAuthWindow)) ws->destroy(kAuthWindow);
    };
    co_await window::on_main(app, close);
  } catch (const std::exception&) {
    // A window that cannot be closed stays; the sign-in itself is done.
  }
}

// Runs as a spawned task that start_auth_flow does not wait for, so a core::Error is turned into
// an event for the page. On failure the window is left open.
runtime::Awaitable<void> callback_task(core::AppHandle app, std::string code, std::string state) {
  log()->info("[Auth] Handling the sign-in callback");
  std::string failure;
  try {
    auto op = handle_auth_callback(app, std::move(code), std::move(state));
    co_await std::move(op);
  } catch (const core::Error& e) {
    failure = e.text();
  }
  if (!failure.empty()) {
    log()->error("[Auth] Callback failed: {}", failure);
    app->emit("auth-error", failure);
    co_return;
  }
  log()->info("[Auth] Callback handled successfully");
  // The window is closed before auth-completed goes out, and a failure to close it does not hold
  // the event back.
  auto close = close_auth_window(app);
  co_await std::move(close);
  log()->info("[Auth] Emitting auth-completed event");
  app->emit("auth-completed", nullptr);
}

}  // namespace

runtime::Awaitable<std::string> start_auth_flow(core::AppHandle app, bool use_staging) {
  log()->info("[Auth] Starting OAuth2 flow (staging: {})", use_staging);
  // Only the verifier's hash goes into the URL; the verifier itself stays in the process until the
  // exchange.
  AuthState pending{random_base64url(32), random_base64url(16), use_staging};
  const std::string url =
      authorization_url(authorization_endpoint(use_staging), pending.csrf_token, s256_challenge(pending.pkce_verifier));

  window::WindowSpec spec;
  spec.label = kAuthWindow;
  spec.title = "Login to Ostrel";
  spec.url = url;
  spec.width = 500;
  spec.height = 700;
  spec.centered = true;
  // The callbacks live as long as the window's specification, so a strong handle in them could
  // keep the app alive. Once the app is gone, navigation is refused.
  std::weak_ptr<core::App> weak = app;
  spec.on_navigation = [weak](const std::string& uri) {
    auto a = weak.lock();
    return a ? on_auth_navigation(a, uri) : false;
  };
  spec.on_load_failed = [weak](const std::string& uri, const std::string& error) {
    if (auto a = weak.lock()) on_auth_load_failed(a, uri, error);
  };
  auto slot = slot_of(app);
  auto open = [app, spec, slot, pending] {
    auto ws = window::windows(app);
    // The window that is open keeps its own pending sign-in; only a new window gets a new one.
    if (!ws->exists(kAuthWindow)) {
      // Stored before the window is built, so a redirect cannot arrive ahead of its pending
      // sign-in. The lock is released again before build runs.
      std::lock_guard l(slot->m);
      slot->pending = pending;
    }
    log()->info("[Auth] Creating auth window");
    ws->build(spec);
  };
  co_await window::on_main(app, open);
  co_return url;
}

runtime::Awaitable<void> handle_auth_callback(core::AppHandle app, std::string code, std::string state) {
  log()->info("[Auth] Handling OAuth callback");
  // The pending sign-in is used up before the state is compared, so after a mismatch the user has
  // to start a new one.
  auto pending = take_pending(app);
  if (!pending) throw core::Error("No auth state found");
  if (state != pending->csrf_token) throw core::Error("CSRF token mismatch");
  // The task owns copies of the code and the pending values, so it does not depend on this
  // coroutine's locals while it runs on the pool.
  auto work = [app, code, p = *pending] { exchange(app, code, p); };
  co_await app->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(work));
  log()->info("[Auth] Authentication successful");
}

// Returns false for the redirect address, which exists only to carry the code back, and true for
// other pages. The log gets scheme, host and path, because the query may hold the code and state.
bool on_auth_navigation(const core::AppHandle& app, const std::string& url) {
  auto parts = parse_url(url);
  if (parts)
    log()->info("[Auth] Navigation to: {}", core::log_text(parts->scheme + "://" + parts->host + parts->path));
  else
    log()->info("[Auth] Navigation to: an address that does not parse");
  if (url.rfind(kRedirectUri, 0) != 0) return true;
  log()->info("[Auth] Detected callback URL");
  if (!parts) return false;
  auto q = query_pairs(parts->query);
  auto code = q.find("code");
  auto state = q.find("state");
  // A query of code=A&state=B starts callback_task with A and B. It is spawned because this
  // function is synchronous and cannot await; without both values no task starts and the pending
  // sign-in stays.
  if (code != q.end() && state != q.end()) app->runtime().spawn(callback_task(app, code->second, state->second));
  return false;
}

runtime::Awaitable<void> sign_out(core::AppHandle app) {
  auto clear = [app] {
    // Read before the clearing, since revocation still needs the token afterwards.
    auto held = token_store::stored_refresh_token(app);
    token_store::clear_tokens(app);
    return held;
  };
  auto cleared = app->runtime().spawn_blocking(std::move(clear));
  auto held = co_await std::move(cleared);
  if (held) {
    auto revoke = [held] { revoke_refresh_token(held->first, held->second); };
    // A lambda coroutine's captures live in the closure and not in the coroutine frame, so the
    // closure must outlive the run; spawn is given the closure itself. Sign-out does not wait for
    // the revocation, and the local tokens are already gone by then.
    auto work = [app, revoke]() -> runtime::Awaitable<void> {
      co_await app->runtime().spawn_blocking(runtime::BlockingKind::Network, revoke);
    };
    app->runtime().spawn(std::move(work));
  }
  std::string failure;
  try {
    // Both are shared because the web view may call back after the wait has ended, when this
    // coroutine's locals no longer exist.
    auto finished = std::make_shared<runtime::Event>();
    auto error = std::make_shared<std::string>();
    auto start = [app, finished, error] {
      window::windows(app)->clear_sign_in_web_data([finished, error](const std::string& e) {
        *error = e;
        finished->set();
      });
    };
    co_await window::on_main(app, start);
    // After a timeout the error text is not read, as a late callback could be writing it. When the
    // event is set, the text was written before it.
    auto wait = finished->wait_for(std::chrono::seconds(10));
    if (!co_await std::move(wait))
      failure = "the web view did not finish in time";
    else
      failure = *error;
  } catch (const core::Error& e) {
    failure = e.text();  // no window system (a program without windows): nothing to clear
  }
  if (failure.empty())
    log()->info("[Auth] The sign-in window's cookies and storage were cleared");
  else
    log()->warn("[Auth] The sign-in window's web data could not be cleared: {}", failure);
}

void on_auth_load_failed(const core::AppHandle& app, const std::string& url, const std::string& error) {
  auto parts = parse_url(url);
  const std::string host = parts ? parts->host : "";
  // The address carries the state value and the challenge in its query: the log names the host.
  std::string reason = error;
  // Each copy of the address is replaced by its host, so "cannot open <address>: timeout" keeps
  // only the host name. The test for an empty url is needed because an empty string is found at
  // position 0 every time and the loop would not end.
  for (auto at = reason.find(url); !url.empty() && at != std::string::npos; at = reason.find(url))
    reason.replace(at, url.size(), host);
  log()->warn("[Auth] The sign-in page could not be loaded from {}: {}", core::log_text(host), core::log_text(reason));
  // Closed from the loop, not from inside the web view's own signal.
  app->run_on_main([app] {
    try {
      auto ws = window::windows(app);
      if (ws->exists(kAuthWindow)) ws->destroy(kAuthWindow);
    } catch (const std::exception&) {
      // A window that cannot be closed stays; the page is told all the same.
    }
  });
  app->emit("auth-error", "Can't reach the Ostrel sign-in page" + (host.empty() ? std::string() : " at " + host) +
                              ". Check your internet connection, then choose Login again.");
}

}  // namespace auth::oauth
