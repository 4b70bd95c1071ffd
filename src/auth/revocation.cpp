/*
 * Finds the address where the sign-in service revokes tokens and posts the refresh token to it.
 * The address is read anew from the discovery document for each revocation, and nothing is posted
 * unless that lookup gave one. Failed requests and unusable answers end in a log line and an empty
 * or false result.
 */
#include "auth/revocation.h"

#include "auth/config.h"
#include "auth/log.h"
#include "auth/token_request.h"
#include "core/json.h"
#include "net/http.h"

namespace auth {

namespace {

// Sign-out should not wait long on a provider that does not answer.
constexpr std::chrono::seconds kRevocationTimeLimit{10};

}  // namespace

std::optional<std::string> revocation_endpoint(bool use_staging) {
  net::Request req;
  req.url = discovery_endpoint(use_staging);
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kRevocationTimeLimit;
  try {
    auto res = net::perform(req);
    if (res.status != 200) {
      log()->warn("[Auth] The sign-in service's discovery document was not served (status {})", res.status);
      return std::nullopt;
    }
    auto doc = core::parse_limited(res.body, 64);
    // A document that is no object is mapped to end(), so the next test covers it together with a
    // missing name and a value of another type.
    auto it = doc.is_object() ? doc.find("revocation_endpoint") : doc.end();
    if (it == doc.end() || !it->is_string()) {
      log()->info("[Auth] The sign-in service offers no token revocation");
      return std::nullopt;
    }
    std::string url = it->get<std::string>();
    // The address comes out of a server's answer and the refresh token will be posted to it, so it
    // has to pass this check first.
    if (!acceptable_origin(url)) {
      log()->warn("[Auth] Not revoking at {}: not an address the sign-in is sent to", net::redact_url(url));
      return std::nullopt;
    }
    return url;
  } catch (const std::exception& e) {
    log()->warn("[Auth] The sign-in service's discovery document could not be read: {}", core::error_text(e));
    return std::nullopt;
  }
}

// Makes two requests in turn, the lookup and the POST, each with its own limit of 10 seconds.
bool revoke_refresh_token(const std::string& refresh_token, bool use_staging) {
  auto endpoint = revocation_endpoint(use_staging);
  if (!endpoint) return false;
  net::Request req;
  req.method = "POST";
  req.url = *endpoint;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body =
      net::form_encode({{"token", refresh_token}, {"token_type_hint", "refresh_token"}, {"client_id", kClientId}});
  req.timeout = kRevocationTimeLimit;
  try {
    auto res = net::perform(req);
    if (res.status == 200) {
      log()->info("[Auth] The refresh token was revoked");
      return true;
    }
    log()->warn("[Auth] The sign-in service did not revoke the refresh token (status {})", res.status);
  } catch (const net::Error& e) {
    log()->warn("[Auth] The refresh token could not be revoked: {}", net::failure_reason(e));
  }
  return false;
}

}  // namespace auth
