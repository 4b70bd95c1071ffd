// The OAuth 2.0 token request of a public client (RFC 6749 sections 4.1.3, 5 and 6): a form posted
// to the token endpoint, redirects never followed, and the JSON token response read strictly.
// Blocking: call it from the blocking pool.
#pragma once

#include "core/error.h"

#include <cstdint>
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
  using core::Error::Error;
};

TokenResponse request_token(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& form);

// The OAuth client id of the program (a public client: no secret).
inline constexpr const char* kClientId = "ostrel";

}  // namespace auth
