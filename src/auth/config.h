// Where the cloud lives: the workspace API and the identity provider, each with a production and
// a staging address. The built-in addresses can be replaced through the environment
// (OSTREL_API_URL, OSTREL_API_STAGING_URL, OSTREL_IDP_URL, OSTREL_IDP_STAGING_URL) or, in tests,
// with `set_cloud_config`. Only https addresses are taken, except plain http to the loopback
// interface (local stand-ins in tests), and none with credentials in them.
#pragma once

// Every cloud address comes from `auth::cloud_config()`: built-in production and staging origins,
// replaced by `OSTREL_API_URL`, `OSTREL_API_STAGING_URL`, `OSTREL_IDP_URL`,
// `OSTREL_IDP_STAGING_URL` or by `auth::set_cloud_config` in tests; only https (or http on the
// loopback interface) is taken, judged on the host that libcurl reads, and never an address with a
// user name or password.

#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct CloudConfig {
  // Origins without a trailing slash: scheme, host and optional port.
  std::string api_production = "https://api.ostrel.com";
  std::string api_staging = "https://api.staging.ostrel.com";
  std::string idp_production = "https://auth.ostrel.com";
  std::string idp_staging = "https://auth.staging.ostrel.com";
};

// The configuration in force: the one set by `set_cloud_config`, else the built-in addresses with
// the environment's replacements.
CloudConfig cloud_config();
// Replaces the configuration for the whole process (nullopt: back to the built-in one).
void set_cloud_config(std::optional<CloudConfig> config);

// True for an https origin, or an http one on 127.0.0.1, [::1] or localhost, as libcurl reads it;
// an address with a user name, password, query or fragment is never taken.
bool acceptable_origin(std::string_view origin);

// The workspace API's GraphQL endpoint.
std::string graphql_endpoint(bool use_staging);
// The identity provider's OpenID Connect endpoints of the realm "ostrel".
std::string authorization_endpoint(bool use_staging);
std::string token_endpoint(bool use_staging);
// The realm's OpenID Connect discovery document.
std::string discovery_endpoint(bool use_staging);

}  // namespace auth
