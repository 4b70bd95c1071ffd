#include "auth/config.h"

#include "core/log.h"

#include <cstdlib>
#include <mutex>

namespace auth {

namespace {

const auto& log() { return core::module_logger<"auth">(); }

std::mutex config_mutex;
std::optional<CloudConfig> override_config;

void from_env(const char* name, std::string& target) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  std::string origin(v);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!acceptable_origin(origin)) {
    log()->warn("[Auth] Ignoring {}: only https addresses (or http on the loopback interface) are used", name);
    return;
  }
  target = origin;
}

std::string_view host_of(std::string_view rest) {
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find_first_of(":/?#"));
}

constexpr const char* kRealm = "/realms/ostrel/protocol/openid-connect";

}  // namespace

bool acceptable_origin(std::string_view origin) {
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  if (origin.substr(0, https.size()) == https) return origin.size() > https.size();
  if (origin.substr(0, http.size()) != http) return false;
  auto host = host_of(origin.substr(http.size()));
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

CloudConfig cloud_config() {
  {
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

}  // namespace auth
