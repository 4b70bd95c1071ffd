// The pieces of the authorization-code flow with PKCE (RFC 7636, S256): random values, the
// challenge, the authorization URL and the reading of the redirect back to "ostrel://callback".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace auth::oauth {

inline constexpr const char* kRedirectUri = "ostrel://callback";
inline constexpr const char* kScopes = "openid profile email offline_access";

// Base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);
// `n` bytes from the system's secure random source, written as base64url; throws core::Error when
// the source fails.
std::string random_base64url(std::size_t n);
// base64url(SHA-256(verifier)).
std::string s256_challenge(std::string_view verifier);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+", every
// other byte is percent-encoded.
std::string form_urlencode(std::string_view text);
// "+" as a space and percent escapes decoded; a malformed escape stays as written.
std::string form_urldecode(std::string_view text);

// The authorization endpoint with response_type, client_id, state, code_challenge,
// code_challenge_method, redirect_uri and scope, in this order.
std::string authorization_url(const std::string& endpoint, const std::string& state, const std::string& challenge);

// A URL's parts as far as the sign-in needs them.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;
};
// Nothing for text that is no absolute URL (no scheme, control characters, spaces, non-ASCII).
std::optional<UrlParts> parse_url(std::string_view url);
// The query's pairs; of a repeated name the last value counts.
std::map<std::string, std::string> query_pairs(std::string_view query);

}  // namespace auth::oauth
