// The OAuth 2.0 token request of a public client (RFC 6749 sections 4.1.3, 5 and 6): a form posted
// to the token endpoint, redirects never followed, and the JSON token response read strictly.
// Blocking: call it from the blocking pool.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace auth {

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
};

// A refused or failed token request. Its text is one of the fixed descriptions "Server returned
// error response", "Request failed", "Failed to parse server response" or "Other error: " + a
// detail, and never carries what was sent or received.
class TokenRequestError : public core::Error {
 public:
  // What became of the request, as far as the client can tell.
  enum class Kind {
    NotSent,     // no byte of it reached the server (no connection, a name that does not resolve)
    NoAnswer,    // sent, but no answer of the server's own came (a broken connection, a gateway's 502 or 504)
    Refused,     // the server answered with an OAuth error object (oauth_error holds its code)
    Failed,      // the server answered with something else that is no token response
    Unreadable,  // status 200, but not a token response that can be used
    Abandoned,   // the program ended before an answer came (net::end_transfers); it may have been sent
  };
  TokenRequestError(const std::string& text, Kind kind, std::string oauth_error = {})
      : core::Error(text), kind_(kind), oauth_error_(std::move(oauth_error)) {}
  Kind kind() const { return kind_; }
  const std::string& oauth_error() const { return oauth_error_; }

 private:
  Kind kind_;
  std::string oauth_error_;
};

struct TokenRequestOptions {
  // False: the request waits for the server's answer for as long as the connection lives (TCP
  // keepalive finds a peer that went away), instead of failing a transfer that stalls.
  bool stall_limit = true;
  std::function<bool()> abandon = {};  // see net::Request::abandon
};

TokenResponse request_token(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& form,
                            const TokenRequestOptions& options = {});

// The OAuth client id of the program (a public client: no secret).
inline constexpr const char* kClientId = "ostrel";

}  // namespace auth
