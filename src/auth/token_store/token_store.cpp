#include "auth/token_store/token_store.h"

#include "auth/config.h"
#include "auth/revocation.h"
#include "auth/token_request.h"
#include "auth/token_store/keyring.h"
#include "core/log.h"
#include "core/time.h"
#include "net/http.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace auth::token_store {

namespace {

const auto& log() { return core::module_logger<"auth::token_store">(); }

namespace fs = std::filesystem;
using core::time::Nanos;

constexpr const char* kEndedRefused =
    "Your Ostrel session has ended: the sign-in service refused to renew it. Log in again.";
constexpr const char* kEndedUnanswered =
    "Your Ostrel session has ended: the connection to the sign-in service broke while your sign-in was being "
    "renewed. Log in again.";
constexpr const char* kEndedUnusable =
    "Your Ostrel session has ended: the sign-in service answered the renewal with tokens that cannot be used. "
    "Log in again.";

// One renewal. Its result is set before `done`.
struct Flight {
  runtime::Event done;
  runtime::TimePoint started = runtime::Clock::now();
  std::uint64_t generation = 0;
  std::optional<std::string> token;
  std::string failure;
  AuthStatus::State failed_as = AuthStatus::State::SignedOut;
  std::string message;      // for the page, when the failure text is not what it should show
  bool superseded = false;  // a save or sign-out came first: the answer was not stored
};

// What this process knows of the sign-in beyond the stored record.
struct Session {
  // Serialises writes and removals of the stored record; held across keychain calls, so never
  // taken while `m` is held.
  std::mutex store_m;
  std::mutex m;                        // the members below; held only briefly
  std::uint64_t generation = 0;        // a new one with every save and sign-out
  std::shared_ptr<Flight> flight;      // the renewal in flight
  std::optional<StoredTokens> latest;  // the newest renewal this process made
  bool latest_unsaved = false;         // the keychain did not take it
  bool told = false;                   // the keychain's absence has been logged
  std::set<std::string> spent;         // refresh tokens sent in a renewal; none is sent twice
  std::string ended;                   // why the last sign-in ended, for the page
};

std::shared_ptr<Session> session_of(const core::AppHandle& app) {
  if (auto s = app->try_state<Session>()) return s;
  app->manage(std::make_shared<Session>());
  return app->try_state<Session>();
}

// A save or a sign-out: the renewal in flight (if any) no longer stands for the stored record.
void begin_generation(Session& s) {
  std::lock_guard l(s.m);
  ++s.generation;
  s.flight.reset();
  s.latest.reset();
  s.latest_unsaved = false;
  s.ended.clear();
}

// Tokens go into an HTTP header: anything but printable ASCII (a line break, a NUL) is refused.
void check_token(std::string_view token, const char* which) {
  if (!printable_token(token))
    throw core::Error(std::string("Invalid ") + which + ": only printable ASCII characters are allowed");
}

std::unique_ptr<KeyringEntry> entry_for(const core::AppHandle& app) {
  try {
    return keyring_for(app)->entry(kService, kAccount);
  } catch (const KeyringError& e) {
    throw core::Error("Failed to create keyring entry: " + e.text());
  }
}

// The keychain's secret; throws with the reason when there is none or it cannot be read.
std::string read_keyring(const core::AppHandle& app) {
  auto entry = entry_for(app);
  std::optional<std::string> pw;
  try {
    pw = entry->get_password();
  } catch (const KeyringError& e) {
    throw core::Error(e.text());
  }
  if (!pw) throw core::Error("No matching entry found in secure storage");
  return *pw;
}

// The stored record's text: the keychain first, then the legacy file.
std::string read_record(const core::AppHandle& app, bool verbose) {
  if (verbose) log()->info("[TokenStore] Getting access token");
  try {
    std::string text = read_keyring(app);
    if (verbose) log()->info("[TokenStore] Found tokens in keyring");
    return text;
  } catch (const core::Error& e) {
    if (verbose) log()->warn("[TokenStore] Keyring failed ({}), trying file fallback...", e.text());
  }
  try {
    std::string text = load_tokens_from_file(app);
    if (verbose) log()->info("[TokenStore] Found tokens in fallback file");
    return text;
  } catch (const core::Error& e) {
    if (!verbose) throw core::Error("Failed to read tokens: " + e.text());
    log()->warn("[TokenStore] File fallback also failed: {}", e.text());
    throw core::Error("Not authenticated");
  }
}

StoredTokens parse_logged(const std::string& text) {
  try {
    return parse_stored_tokens(text);
  } catch (const core::Error& e) {
    log()->error("[TokenStore] Failed to parse tokens: {}", e.text());
    throw;
  }
}

Nanos expiry_of(const StoredTokens& t) {
  auto e = core::time::parse_rfc3339(t.expiry);
  if (!e) throw core::Error("invalid RFC 3339 date-time in `expiry`");
  return *e;
}

std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();  // cut toward zero
}

// The RFC 3339 text of now + `seconds`; refuses a lifetime that the clock's range cannot hold.
std::string expiry_after(std::int64_t seconds) {
  const Nanos now = core::time::now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Nanos::max() - now).count() - 1;
  if (seconds > room || seconds < -since_epoch)
    throw core::Error("Token lifetime out of range: " + std::to_string(seconds) + " seconds");
  return core::time::to_rfc3339(now + std::chrono::seconds(seconds));
}

// A new record of tokens that expire `expires_in` seconds from now, with its log lines.
StoredTokens new_record(const std::string& access_token, const std::string& refresh_token, std::int64_t expires_in,
                        bool use_staging) {
  log()->info("[TokenStore] === SAVING TOKENS ===");
  log()->info("[TokenStore] Saving tokens to keyring (staging: {})", use_staging);
  log()->info("[TokenStore] Access token length: {}", access_token.size());
  log()->info("[TokenStore] Refresh token length: {}", refresh_token.size());
  check_token(access_token, "access token");
  check_token(refresh_token, "refresh token");
  StoredTokens t{access_token, refresh_token, expiry_after(expires_in), use_staging};
  log()->info("[TokenStore] Expiry: {}", t.expiry);
  return t;
}

void write_secret(KeyringEntry& entry, const std::string& text) {
  try {
    entry.set_password(text);
  } catch (const KeyringError& e) {
    log()->error("[TokenStore] Failed to set password in keyring: {}", e.text());
    throw core::Error("Failed to save to keyring: " + e.text());
  }
}

// A keychain handle; its failure is logged as `what` before it goes on.
std::unique_ptr<KeyringEntry> entry_logged(const core::AppHandle& app, const char* what) {
  try {
    return entry_for(app);
  } catch (const core::Error& e) {
    log()->error("[TokenStore] {}: {}", what, e.text());
    throw;
  }
}

// Stores `t`; `written` tells a failure after the write (at the verification handle) from one before.
void write_record(const core::AppHandle& app, const StoredTokens& t, bool& written) {
  written = false;
  const std::string text = to_json_text(t);
  log()->info("[TokenStore] JSON serialized, length: {}", text.size());
  auto entry = entry_logged(app, "Failed to get keyring entry");
  log()->info("[TokenStore] Got keyring entry, setting password...");
  write_secret(*entry, text);
  written = true;
  log()->info("[TokenStore] Password set in keyring, verifying...");
  auto verify = entry_logged(app, "Failed to create verify entry");
  try {
    auto back = verify->get_password();
    if (!back)
      log()->error("[TokenStore] KEYRING VERIFICATION FAILED: couldn't read back: No matching entry found in secure storage");
    else if (*back == text)
      log()->info("[TokenStore] === TOKENS SAVED AND VERIFIED IN KEYRING ===");
    else
      log()->error("[TokenStore] KEYRING VERIFICATION FAILED: stored data doesn't match!");
  } catch (const KeyringError& e) {
    log()->error("[TokenStore] KEYRING VERIFICATION FAILED: couldn't read back: {}", e.text());
  }
  log()->info("[TokenStore] === TOKENS SAVED SUCCESSFULLY ===");
}

// The record in force: a renewal the keychain did not take, else the stored record, unless the
// stored one still holds a refresh token this process has spent and renewed (a keychain read
// that lags its write), in which case the renewal stands.
StoredTokens current_record(const core::AppHandle& app, bool verbose) {
  auto s = session_of(app);
  std::optional<StoredTokens> newest;
  bool unsaved = false;
  {
    std::lock_guard l(s->m);
    newest = s->latest;
    unsaved = s->latest_unsaved;
  }
  if (newest && unsaved) {
    if (verbose) {
      log()->info("[TokenStore] Getting access token");
      log()->info("[TokenStore] Using the renewed tokens kept in memory");
    }
    return *newest;
  }
  StoredTokens t = verbose ? parse_logged(read_record(app, true)) : parse_stored_tokens(read_record(app, false));
  if (newest && t.refresh_token && newest->refresh_token != t.refresh_token) {
    std::lock_guard l(s->m);
    if (s->spent.count(*t.refresh_token)) return *newest;
  }
  return t;
}

// The access token when the record in force is valid; nothing when it has expired.
std::optional<std::string> look(const core::AppHandle& app) {
  StoredTokens t = current_record(app, true);
  Nanos expiry = expiry_of(t);
  Nanos now = core::time::now();
  log()->info("[TokenStore] Token expiry: {}, Now: {}", t.expiry, core::time::to_rfc3339(now));
  if (expiry < now) {
    log()->info("[TokenStore] Token expired {} seconds ago, refreshing", whole_seconds(now - expiry));
    return std::nullopt;
  }
  log()->info("[TokenStore] Token is valid (expires in {} seconds)", whole_seconds(expiry - now));
  return t.access_token;
}

bool holds(const std::string& text, const std::string& refresh_token) {
  try {
    return parse_stored_tokens(text).refresh_token == refresh_token;
  } catch (const core::Error&) {
    return false;  // not a record: not the refused one
  }
}

// Removes the stored record whose refresh token is `refresh_token`, wherever it still lies; a
// record saved meanwhile (another refresh token) stays.
void remove_record_of(const core::AppHandle& app, const std::string& refresh_token) {
  try {
    auto entry = entry_for(app);
    if (auto text = entry->get_password(); text && holds(*text, refresh_token) && entry->delete_password())
      log()->info("[TokenStore] Tokens deleted from keyring");
  } catch (const std::exception& e) {
    log()->warn("[TokenStore] Failed to delete from keyring: {}", core::error_text(e));
  }
  try {
    if (holds(load_tokens_from_file(app), refresh_token)) {
      std::error_code ec;
      if (fs::remove(*get_token_file_path(app), ec))
        log()->info("[TokenStore] Tokens deleted from file");
      else if (ec)
        log()->warn("[TokenStore] Failed to delete token file: {}", ec.message());
    }
  } catch (const core::Error&) {
    // No legacy file (or none readable): nothing there to remove.
  }
}

// The sign-in of `t` cannot go on: its record is removed and the page is told `why`.
void end_sign_in(const std::weak_ptr<core::App>& weak, Session& s, const Flight& f, const StoredTokens& t,
                 const char* why) {
  auto app = weak.lock();
  if (!app) return;
  std::lock_guard w(s.store_m);
  {
    std::lock_guard l(s.m);
    if (f.generation != s.generation) return;  // signed out or signed in again meanwhile
    s.ended = why;
    s.latest.reset();
    s.latest_unsaved = false;
  }
  log()->warn("[TokenStore] The sign-in has ended; its record is removed");
  remove_record_of(app, *t.refresh_token);
}

// The renewal of a flight, on a network thread. It holds the application only for keychain
// calls, so a program that ends does not wait for a provider that does not answer.
void renew(const std::weak_ptr<core::App>& weak, Session& s, Flight& f) {
  using Kind = TokenRequestError::Kind;
  log()->info("[TokenStore] Refreshing access token");
  StoredTokens t;
  {
    auto app = weak.lock();
    if (!app) throw core::Error("Not authenticated");
    t = current_record(app, false);
  }
  // Renewed by an earlier flight since this caller read the record.
  if (auto e = core::time::parse_rfc3339(t.expiry); e && core::time::now() <= *e) {
    log()->info("[TokenStore] Token was refreshed meanwhile");
    f.token = t.access_token;
    return;
  }
  if (!t.refresh_token) throw core::Error("No refresh token");
  const std::string spent_token = *t.refresh_token;
  {
    std::lock_guard l(s.m);
    if (f.generation != s.generation) {
      f.superseded = true;
      throw core::Error("Not authenticated");
    }
    if (!s.spent.insert(spent_token).second) {
      // Its renewal was sent once and never answered, and its record could not be removed.
      log()->warn("[TokenStore] Not sending a refresh token that was sent before");
      f.failed_as = AuthStatus::State::Ended;
      f.message = kEndedUnanswered;
      throw core::Error("Token refresh failed: Request failed");
    }
  }
  // The program is ending: a refresh token not yet sent stays unused, and the record with it.
  if (net::transfers_ending()) {
    std::lock_guard l(s.m);
    s.spent.erase(spent_token);
    f.failed_as = AuthStatus::State::Unavailable;
    throw core::Error("Token refresh failed: the program is ending");
  }
  log()->info("[TokenStore] Refreshing with staging: {}", t.use_staging);
  TokenResponse r;
  try {
    TokenRequestOptions options;
    options.stall_limit = false;  // the answer carries the only copy of the next refresh token
    options.abandon = [weak] { return weak.expired(); };
    r = request_token(token_endpoint(t.use_staging),
                      {{"grant_type", "refresh_token"}, {"refresh_token", spent_token}, {"client_id", kClientId}},
                      options);
  } catch (const TokenRequestError& e) {
    const Kind kind = e.kind();
    if (kind == Kind::Abandoned) {
      // Ended with the program before its answer came: whether the provider renewed is unknown, so
      // the record stays for the next run, whose renewal the provider then answers or refuses.
      log()->info("[TokenStore] The renewal was abandoned as the program ends; the sign-in is kept");
      f.failed_as = AuthStatus::State::Unavailable;
      throw core::Error("Token refresh failed: the program is ending");
    }
    if ((kind == Kind::Refused && e.oauth_error() == "invalid_grant") || kind == Kind::NoAnswer ||
        kind == Kind::Unreadable) {
      // Refused for good, or perhaps renewed with an answer that never arrived: either way the
      // token is spent, and sending it again would count as reuse.
      const char* why = kind == Kind::Refused ? kEndedRefused : kEndedUnanswered;
      f.failed_as = AuthStatus::State::Ended;
      f.message = why;
      end_sign_in(weak, s, f, t, why);
    } else {
      // Not sent, or answered without a renewal: the token was not used up.
      std::lock_guard l(s.m);
      s.spent.erase(spent_token);
      f.failed_as = AuthStatus::State::Unavailable;
    }
    throw core::Error("Token refresh failed: " + e.text());
  }
  StoredTokens renewed;
  try {
    renewed = new_record(r.access_token, r.refresh_token.value_or(spent_token), r.expires_in.value_or(kDefaultLifetime),
                         t.use_staging);
  } catch (const core::Error&) {
    f.failed_as = AuthStatus::State::Ended;
    f.message = kEndedUnusable;
    end_sign_in(weak, s, f, t, kEndedUnusable);
    throw;
  }
  auto app = weak.lock();
  std::unique_lock w(s.store_m);
  {
    std::lock_guard l(s.m);
    if (!app || f.generation != s.generation)
      f.superseded = true;
    else
      s.latest = renewed;
  }
  if (f.superseded) {
    w.unlock();
    // Signed out (or in again) while the answer was on its way: its new refresh token is of no
    // use to anyone, so it is revoked rather than left valid at the provider.
    log()->info("[TokenStore] The renewal was answered after a sign-out; its tokens are not stored");
    if (r.refresh_token) revoke_refresh_token(*r.refresh_token, t.use_staging);
    throw core::Error("Not authenticated");
  }
  bool written = false;
  try {
    write_record(app, renewed, written);
  } catch (const core::Error& e) {
    // The identity provider may have spent the old refresh token: dropping the renewal would
    // make every later call refresh again, and fail once the old token is refused.
    std::lock_guard l(s.m);
    s.latest_unsaved = true;
    if (!std::exchange(s.told, true))
      log()->warn(
          "[TokenStore] The keychain is unavailable ({}): the renewed sign-in is kept in memory until the program ends",
          e.text());
  }
  log()->info("[TokenStore] Token refreshed successfully");
  f.token = r.access_token;
}

// The renewal in flight for the record of this generation, or a new one.
std::shared_ptr<Flight> join_or_start(const core::AppHandle& app) {
  auto s = session_of(app);
  std::lock_guard l(s->m);
  if (s->flight && s->flight->generation == s->generation) {
    log()->info("[TokenStore] Waiting for the renewal in flight");
    return s->flight;
  }
  auto f = std::make_shared<Flight>();
  f->generation = s->generation;
  s->flight = f;
  std::weak_ptr<core::App> weak = app;
  asio::post(app->runtime().pool_of(runtime::BlockingKind::Network), [weak, s, f] {
    try {
      renew(weak, *s, *f);
    } catch (const std::exception& e) {
      f->failure = core::error_text(e);
    }
    {
      std::lock_guard l(s->m);
      if (s->flight == f) s->flight.reset();
    }
    f->done.set();
  });
  return f;
}

std::string unavailable_message(const std::string& failure) {
  return "Your sign-in could not be renewed just now (" + failure +
         "). You are still logged in: check your internet connection; the next check tries again.";
}

}  // namespace

const char* state_name(AuthStatus::State s) {
  switch (s) {
    case AuthStatus::State::SignedIn:
      return "signed_in";
    case AuthStatus::State::SignedOut:
      return "signed_out";
    case AuthStatus::State::Renewing:
      return "renewing";
    case AuthStatus::State::Ended:
      return "ended";
    case AuthStatus::State::Unavailable:
      return "unavailable";
  }
  return "signed_out";
}

std::optional<fs::path> get_token_file_path(const core::AppHandle& app) {
  try {
    return app->app_data_dir() / kLegacyFile;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string load_tokens_from_file(const core::AppHandle& app) {
  auto path = get_token_file_path(app);
  if (!path) throw core::Error("Could not determine data directory");
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    throw core::Error("Failed to read token file: " + ec.message());
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw core::Error("Failed to read token file: read error");
  return s.str();
}

runtime::Awaitable<std::string> get_access_token(core::AppHandle app) {
  for (int round = 0;; ++round) {
    auto read = app->runtime().spawn_blocking([app] { return look(app); });
    auto token = co_await std::move(read);
    if (token) co_return *token;
    auto f = join_or_start(app);
    auto wait = f->done.wait();
    co_await std::move(wait);
    if (f->token) co_return *f->token;
    // A flight overtaken by a save or a sign-out: the record is read again, once.
    if (!f->superseded || round > 0) throw core::Error(f->failure);
  }
}

runtime::Awaitable<AuthStatus> get_auth_status(core::AppHandle app, runtime::Duration wait) {
  using State = AuthStatus::State;
  AuthStatus st;
  std::optional<std::string> token;
  std::string failure;
  try {
    auto read = app->runtime().spawn_blocking([app] { return look(app); });
    token = co_await std::move(read);
  } catch (const core::Error& e) {
    failure = e.text();
  }
  if (token) {
    st.state = State::SignedIn;
    co_return st;
  }
  if (!failure.empty()) {
    auto s = session_of(app);
    std::lock_guard l(s->m);
    if (failure == "Not authenticated" && !s->ended.empty()) {
      st.state = State::Ended;
      st.message = s->ended;
    } else if (failure != "Not authenticated") {
      st.message = failure;
    }
    co_return st;
  }
  auto f = join_or_start(app);
  auto done = f->done.wait_for(wait);
  if (!co_await std::move(done)) {
    st.state = State::Renewing;
    st.waiting_s = std::chrono::duration_cast<std::chrono::seconds>(runtime::Clock::now() - f->started).count();
    st.message = "Renewing your sign-in: the Ostrel sign-in service has not answered yet (" +
                 std::to_string(st.waiting_s) + " s). You are still logged in.";
    co_return st;
  }
  if (f->token) {
    st.state = State::SignedIn;
  } else if (f->superseded) {
    st.state = State::SignedOut;
  } else {
    st.state = f->failed_as;
    st.message = !f->message.empty()                  ? f->message
                 : f->failed_as == State::Unavailable ? unavailable_message(f->failure)
                                                      : f->failure;
  }
  co_return st;
}

std::optional<std::pair<std::string, bool>> stored_refresh_token(const core::AppHandle& app) {
  try {
    auto t = current_record(app, false);
    if (t.refresh_token) return std::make_pair(*t.refresh_token, t.use_staging);
  } catch (const core::Error&) {
    // Nothing readable is stored: nothing to revoke.
  }
  return std::nullopt;
}

void save_tokens(const core::AppHandle& app, const std::string& access_token, const std::string& refresh_token,
                 std::int64_t expires_in, bool use_staging) {
  auto record = new_record(access_token, refresh_token, expires_in, use_staging);
  auto s = session_of(app);
  std::lock_guard w(s->store_m);
  bool written = false;
  try {
    write_record(app, record, written);
  } catch (const core::Error&) {
    if (written) begin_generation(*s);
    throw;
  }
  begin_generation(*s);
}

void save_access_token_directly(const core::AppHandle& app, const std::string& access_token) {
  log()->info("[TokenStore] Saving access token directly");
  check_token(access_token, "access token");
  StoredTokens t{access_token, std::nullopt, expiry_after(kDirectLifetime), false};
  auto s = session_of(app);
  std::lock_guard w(s->store_m);
  auto entry = entry_for(app);
  write_secret(*entry, to_json_text(t));
  begin_generation(*s);
  log()->info("[TokenStore] Access token saved to keyring");
}

void clear_tokens(const core::AppHandle& app) {
  log()->info("[TokenStore] Clearing tokens");
  auto s = session_of(app);
  std::lock_guard w(s->store_m);
  begin_generation(*s);
  std::unique_ptr<KeyringEntry> entry;
  try {
    entry = entry_for(app);
  } catch (const core::Error&) {
    // No keychain to reach: nothing is stored there to clear.
  }
  if (entry) {
    try {
      if (entry->delete_password())
        log()->info("[TokenStore] Tokens deleted from keyring");
      else
        log()->info("[TokenStore] No tokens in keyring to delete");
    } catch (const KeyringError& e) {
      log()->warn("[TokenStore] Failed to delete from keyring: {}", e.text());
    }
  }
  if (auto path = get_token_file_path(app)) {
    std::error_code ec;
    if (fs::remove(*path, ec))
      log()->info("[TokenStore] Tokens deleted from file");
    else if (!ec)
      log()->info("[TokenStore] No token file to delete");
    else
      log()->warn("[TokenStore] Failed to delete token file: {}", ec.message());
  }
}

}  // namespace auth::token_store
