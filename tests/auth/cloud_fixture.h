// A test application whose cloud addresses point at local stand-ins and whose keychain is in
// memory, with helpers to store a sign-in and to call commands through the dispatcher.
#pragma once

#include "auth/config.h"
#include "auth/token_store/keyring.h"
#include "auth/token_store/token_store.h"
#include "commands/auth/auth_commands.h"
#include "core/time.h"
#include "dispatch/dispatch.h"
#include "support/commands.h"
#include "support/http_server.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace authtest {

using core::json;

struct CloudFixture : ::testing::Test, testsupport::CommandCalls<CloudFixture> {
  testsupport::TestApp t;
  std::shared_ptr<auth::token_store::MemoryKeyring> keyring = std::make_shared<auth::token_store::MemoryKeyring>();
  dispatch::Dispatcher d{t.app};

  CloudFixture() {
    t.app->manage<auth::token_store::Keyring>(keyring);
    d.install(commands::auth::auth_commands());
  }
  ~CloudFixture() override { auth::set_cloud_config(std::nullopt); }

  // Points both the API and the identity provider at `server`; staging lives under "/staging".
  void use_server(const testsupport::HttpServer& server) {
    auth::CloudConfig c;
    c.api_production = server.url();
    c.api_staging = server.url("/staging");
    c.idp_production = server.url();
    c.idp_staging = server.url("/staging");
    auth::set_cloud_config(c);
  }

  void store(const std::string& access, std::optional<std::string> refresh, std::int64_t valid_for_s,
             bool staging = false) {
    auth::token_store::StoredTokens rec{access, std::move(refresh),
                                        core::time::to_rfc3339(core::time::now() + std::chrono::seconds(valid_for_s)),
                                        staging};
    keyring->put(auth::token_store::kService, auth::token_store::kAccount, auth::token_store::to_json_text(rec));
  }
  std::optional<auth::token_store::StoredTokens> stored() const {
    auto s = keyring->secret(auth::token_store::kService, auth::token_store::kAccount);
    if (!s) return std::nullopt;
    return auth::token_store::parse_stored_tokens(*s);
  }
};

}  // namespace authtest
