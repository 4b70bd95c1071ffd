/*
 * Keeps the cloud's addresses and builds the four endpoint URLs from them. An endpoint function
 * takes a fresh copy from cloud_config, picks the production or staging origin and appends a fixed
 * path. An override set for the process wins over the environment, and a variable's value replaces
 * a built-in origin only after it has passed the refusal check.
 */
#include "auth/config.h"

#include "auth/log.h"
#include "net/http.h"

#include <cstdlib>
#include <mutex>

namespace auth {

namespace {

// Guards override_config. Callers get a copy of the configuration, so nothing they hold depends on
// the lock.
std::mutex config_mutex;
std::optional<CloudConfig> override_config;

// Why an address is not taken as a cloud origin; nullptr when it is. It is read as libcurl reads
// it when it sends, so the host checked is the one a token goes to.
const char* refusal(std::string_view origin) {
  auto u = net::parse_url(origin);
  if (!u || u->host.empty()) return "not an address";
  if (u->has_userinfo) return "an address with a user name or password is not used";
  // The endpoint functions append a path to the origin; after a "?x" that path would become part
  // of the query.
  if (u->has_query) return "an address with a query or fragment is not used";
  if (u->scheme == "https") return nullptr;
  if (u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "[::1]" || u->host == "localhost")) return nullptr;
  return "only https addresses (or http on the loopback interface) are used";
}

void from_env(const char* name, std::string& target) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  // The endpoint paths begin with a slash, so an origin that kept its own would give
  // "//v1/graphql".
  std::string origin(v);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (const char* why = refusal(origin)) {
    // Names the variable and the reason but not the value, which may hold a password; the built-in
    // address stays in force.
    log()->warn("[Auth] Ignoring {}: {}", name, why);
    return;
  }
  target = origin;
}

constexpr const char* kRealmBase = "/realms/ostrel";
constexpr const char* kRealm = "/realms/ostrel/protocol/openid-connect";

}  // namespace

bool acceptable_origin(std::string_view origin) { return refusal(origin) == nullptr; }

CloudConfig cloud_config() {
  {
    // The lock covers only the override. Without one, the environment is read again on each call.
    std::lock_guard l(config_mutex);
    if (override_config) return *override_config;
  }
  CloudConfig c;
  from_env("OSTREL_API_URL", c.api_production);
  from_env("OSTREL_API_STAGING_URL", c.api_staging);
  from_env("OSTREL_IDP_URL", c.idp_production);
  from_env("OSTREL_IDP_STAGING_URL", c.idp_staging);
  return c;
}

void set_cloud_config(std::optional<CloudConfig> config) {
  std::lock_guard l(config_mutex);
  override_config = std::move(config);
}

std::string graphql_endpoint(bool use_staging) {
  auto c = cloud_config();
  return (use_staging ? c.api_staging : c.api_production) + "/v1/graphql";
}

std::string authorization_endpoint(bool use_staging) {
  auto c = cloud_config();
  return (use_staging ? c.idp_staging : c.idp_production) + kRealm + "/auth";
}

std::string token_endpoint(bool use_staging) {
  auto c = cloud_config();
  return (use_staging ? c.idp_staging : c.idp_production) + kRealm + "/token";
}

std::string discovery_endpoint(bool use_staging) {
  auto c = cloud_config();
  return (use_staging ? c.idp_staging : c.idp_production) + kRealmBase + "/.well-known/openid-configuration";
}

}  // namespace auth
