#include "auth/token_store/token_store.h"

#include "auth/config.h"
#include "auth/token_request.h"
#include "auth/token_store/keyring.h"
#include "core/log.h"
#include "core/time.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace auth::token_store {

namespace {

const auto& log() { return core::module_logger<"auth::token_store">(); }

namespace fs = std::filesystem;
using core::time::Nanos;

// Renewals run one at a time, so two callers never spend the same refresh token.
std::mutex refresh_mutex;

// A renewal that the keychain could not take. It is used in place of the stored record for the
// rest of the process: the stored one has expired, and its refresh token may have been replaced.
struct KeptRenewal {
  std::mutex m;
  std::optional<StoredTokens> record;
  bool told = false;  // the keychain's absence has been logged
};

std::shared_ptr<KeptRenewal> kept_of(const core::AppHandle& app) {
  if (auto k = app->try_state<KeptRenewal>()) return k;
  app->manage(std::make_shared<KeptRenewal>());
  return app->try_state<KeptRenewal>();
}

std::optional<StoredTokens> kept_record(const core::AppHandle& app) {
  auto k = kept_of(app);
  std::lock_guard l(k->m);
  return k->record;
}

void keep(const core::AppHandle& app, StoredTokens t, const std::string& why) {
  auto k = kept_of(app);
  std::lock_guard l(k->m);
  k->record = std::move(t);
  if (std::exchange(k->told, true)) return;
  log()->warn("[TokenStore] The keychain is unavailable ({}): the renewed sign-in is kept in memory until the program ends",
              why);
}

void forget_kept(const core::AppHandle& app) {
  auto k = kept_of(app);
  std::lock_guard l(k->m);
  k->record.reset();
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

void write_record(const core::AppHandle& app, const StoredTokens& t) {
  const std::string text = to_json_text(t);
  log()->info("[TokenStore] JSON serialized, length: {}", text.size());
  auto entry = entry_logged(app, "Failed to get keyring entry");
  log()->info("[TokenStore] Got keyring entry, setting password...");
  write_secret(*entry, text);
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

std::string refresh(const core::AppHandle& app) {
  log()->info("[TokenStore] Refreshing access token");
  std::lock_guard lock(refresh_mutex);
  auto kept = kept_record(app);
  StoredTokens t = kept ? *kept : parse_stored_tokens(read_record(app, false));
  // Another caller may have renewed the record while this one waited for the lock.
  if (auto e = core::time::parse_rfc3339(t.expiry); e && core::time::now() <= *e) {
    log()->info("[TokenStore] Token was refreshed meanwhile");
    return t.access_token;
  }
  if (!t.refresh_token) throw core::Error("No refresh token");
  log()->info("[TokenStore] Refreshing with staging: {}", t.use_staging);
  TokenResponse r;
  try {
    r = request_token(token_endpoint(t.use_staging),
                      {{"grant_type", "refresh_token"}, {"refresh_token", *t.refresh_token}, {"client_id", kClientId}});
  } catch (const TokenRequestError& e) {
    throw core::Error("Token refresh failed: " + e.text());
  }
  StoredTokens renewed = new_record(r.access_token, r.refresh_token.value_or(*t.refresh_token),
                                    r.expires_in.value_or(kDefaultLifetime), t.use_staging);
  try {
    write_record(app, renewed);
    forget_kept(app);
  } catch (const core::Error& e) {
    // The identity provider may have spent the old refresh token: dropping the renewal would
    // make every later call refresh again, and fail once the old token is refused.
    keep(app, renewed, e.text());
  }
  log()->info("[TokenStore] Token refreshed successfully");
  return r.access_token;
}

}  // namespace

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

std::string get_access_token_blocking(const core::AppHandle& app) {
  StoredTokens t;
  if (auto kept = kept_record(app)) {
    log()->info("[TokenStore] Getting access token");
    log()->info("[TokenStore] Using the renewed tokens kept in memory");
    t = std::move(*kept);
  } else {
    t = parse_logged(read_record(app, true));
  }
  Nanos expiry = expiry_of(t);
  Nanos now = core::time::now();
  log()->info("[TokenStore] Token expiry: {}, Now: {}", t.expiry, core::time::to_rfc3339(now));
  if (expiry < now) {
    log()->info("[TokenStore] Token expired {} seconds ago, refreshing", whole_seconds(now - expiry));
    return refresh(app);
  }
  log()->info("[TokenStore] Token is valid (expires in {} seconds)", whole_seconds(expiry - now));
  return t.access_token;
}

runtime::Awaitable<std::string> get_access_token(core::AppHandle app) {
  auto body = [app] { return get_access_token_blocking(app); };
  co_return co_await app->runtime().spawn_blocking(std::move(body));
}

void save_tokens(const core::AppHandle& app, const std::string& access_token, const std::string& refresh_token,
                 std::int64_t expires_in, bool use_staging) {
  write_record(app, new_record(access_token, refresh_token, expires_in, use_staging));
  forget_kept(app);
}

void save_access_token_directly(const core::AppHandle& app, const std::string& access_token) {
  log()->info("[TokenStore] Saving access token directly");
  check_token(access_token, "access token");
  StoredTokens t{access_token, std::nullopt, expiry_after(kDirectLifetime), false};
  auto entry = entry_for(app);
  write_secret(*entry, to_json_text(t));
  forget_kept(app);
  log()->info("[TokenStore] Access token saved to keyring");
}

void clear_tokens(const core::AppHandle& app) {
  log()->info("[TokenStore] Clearing tokens");
  forget_kept(app);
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
