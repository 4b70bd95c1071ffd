// Revoking a refresh token at the identity provider (RFC 7009) when the user signs out, so that
// the token stops working at once instead of at the end of its lifetime. The revocation endpoint
// comes from the provider's OpenID Connect discovery document; a provider that names none offers
// no revocation. Blocking: call it from the blocking pool. No token is ever logged.
#pragma once

#include <optional>
#include <string>

namespace auth {

// The provider's "revocation_endpoint", or nothing when its discovery document cannot be read,
// names none, or names an address that cloud tokens are never sent to (see acceptable_origin).
std::optional<std::string> revocation_endpoint(bool use_staging);

// Asks the provider to revoke `refresh_token` as the public client "ostrel". True when the
// provider confirmed it (status 200); false when it offers no revocation or the request failed.
bool revoke_refresh_token(const std::string& refresh_token, bool use_staging);

}  // namespace auth
