// The stored cloud sign-in: one StoredTokens record in the system keychain (service
// "com.ostrel.recorder", account "auth_tokens"), read from the legacy ".auth_tokens" file of the
// app data folder only when the keychain yields none, and renewed with the refresh-token grant
// when it has expired. Failures throw core::Error with the text the page sees; no token, and no
// part of the stored record, is ever written to a log line or an error text.
#pragma once

// Cloud calls get their bearer token from `auth::token_store::get_access_token(app)`: it reads the
// record on the general blocking pool and, when it has expired, joins the one renewal in flight
// (`Flight`, per sign-in generation) or starts it on the network pool; callers wait for it without
// holding a thread, and a cancelled caller leaves it running. The refresh request has no stall
// limit (TCP keepalive finds a dead peer), since its answer carries the only copy of the next
// refresh token; a refresh token once sent is never sent again in the process. An `invalid_grant`
// answer, or a renewal that may have been made without its answer arriving (a broken connection
// after the request left, a gateway's 502 or 504, a 200 that cannot be read), ends the sign-in: the
// record that holds that refresh token is removed and `get_auth_status` says why. A renewal that
// was never sent or was answered without a renewal keeps the record. Every save and sign-out starts
// a new generation under the store's write lock, so a renewal answered afterwards is not stored
// (its new refresh token is revoked). The keychain is `auth::token_store::Keyring`, found in the
// registry (tests register a `MemoryKeyring`), else the Secret Service; there is no clear-text
// store. A renewal that the keychain cannot take is kept in memory for the rest of the process
// (logged once) and used in place of the stored record. Every token that enters the store must be
// printable ASCII. Every keychain call runs off the main thread (a new keyring's password prompt
// can stay up for as long as the user takes), `save_access_token_directly` included.

#include "core/app.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace auth::token_store {

inline constexpr const char* kService = "com.ostrel.recorder";
inline constexpr const char* kAccount = "auth_tokens";
inline constexpr const char* kLegacyFile = ".auth_tokens";
inline constexpr std::int64_t kDefaultLifetime = 3600;
inline constexpr std::int64_t kDirectLifetime = 31'536'000;

struct StoredTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string expiry;  // RFC 3339
  bool use_staging = false;
};

// A token fit for an HTTP header: printable ASCII (0x20 to 0x7e) only. Every token that enters
// the store (a save, a refresh answer, a stored record) is checked, and refused when it is not.
bool printable_token(std::string_view token);

// The stored JSON: compact, members in declaration order, an absent refresh token as null.
std::string to_json_text(const StoredTokens& t);
// Reads the stored JSON strictly (required members, no repeats, nothing after the object). The
// error's text names what is wrong and never quotes the input.
StoredTokens parse_stored_tokens(std::string_view text);

// A valid access token: the stored one, or a renewed one when it has expired. Renewals are single
// flight: callers that find the record expired join the one renewal in flight, which runs on its
// own and outlives any caller's wait (a cancelled caller leaves it running). The refresh request
// waits for the provider's answer for as long as the connection lives, and a refresh token once
// sent is never sent again: a renewal whose answer was lost ends the sign-in instead. A renewal
// the provider refuses (invalid_grant) ends the sign-in and removes the refused record. A renewal
// that the keychain cannot take is kept in memory and used in place of the stored record until
// the process ends (or a save or sign-out).
runtime::Awaitable<std::string> get_access_token(core::AppHandle app);

// The sign-in as the page shows it.
struct AuthStatus {
  enum class State {
    SignedIn,     // a valid access token
    SignedOut,    // nothing usable is stored (`message` says why when it is more than no record)
    Renewing,     // a renewal is in flight and has not been answered yet
    Ended,        // the provider ended the session, or the renewal's answer was lost
    Unavailable,  // the renewal failed without using up the sign-in; a later one may succeed
  };
  State state = State::SignedOut;
  std::string message;         // empty for SignedIn and a plain SignedOut
  std::int64_t waiting_s = 0;  // Renewing: how long the renewal has been waiting
};
const char* state_name(AuthStatus::State s);
// Like get_access_token, but waits at most `wait` for a renewal in flight.
runtime::Awaitable<AuthStatus> get_auth_status(core::AppHandle app, runtime::Duration wait);

// The stored record's refresh token and staging flag, if a record with one can be read (the
// renewed record this process keeps counts); for revoking it at sign-out.
std::optional<std::pair<std::string, bool>> stored_refresh_token(const core::AppHandle& app);

void save_tokens(const core::AppHandle& app, const std::string& access_token, const std::string& refresh_token,
                 std::int64_t expires_in, bool use_staging);
void save_access_token_directly(const core::AppHandle& app, const std::string& access_token);
// Removes the keychain item and the legacy file, and forgets the renewal in flight (its answer,
// should one still come, is not stored and its new refresh token is revoked); never fails.
void clear_tokens(const core::AppHandle& app);

std::optional<std::filesystem::path> get_token_file_path(const core::AppHandle& app);
std::string load_tokens_from_file(const core::AppHandle& app);

}  // namespace auth::token_store
