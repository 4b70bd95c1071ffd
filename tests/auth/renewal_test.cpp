// Renewing the sign-in against a local provider with rotating refresh tokens: one renewal at a
// time whatever the timing, a stall waited out and shown as one, a refused or unanswered renewal
// ending the session without a second send, and the sign-out's revocation.
#include "cloud_fixture.h"
#include "oidc_provider.h"
#include "window/fake_window_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using authtest::OidcProvider;
using core::json;
using namespace std::chrono_literals;
namespace ts = auth::token_store;

struct Renewal : authtest::CloudFixture {
  OidcProvider idp;
  Renewal() { use_server(idp.server()); }
  json status() { return call("get_auth_status").value; }
  bool signed_in() { return call("is_authenticated").value == json(true); }
  template <class F>
  static void wait_until(F f, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; !f() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(f());
  }
};

TEST_F(Renewal, AStalledRenewalIsOneRequestThatOutlivesItsCallersAndShowsAsRenewing) {
  idp.stall(3s);
  store("old", idp.grant(), -5);
  // A caller that gives up while the renewal waits: the renewal goes on without it.
  auto quitter = t.rt->spawn([app = t.app]() -> runtime::Awaitable<void> {
    auto op = ts::get_access_token(app);
    co_await std::move(op);
  });
  wait_until([&] { return idp.refreshes() == 1; });
  quitter.abort();
  EXPECT_TRUE(quitter.join_blocking_for(2s));

  std::vector<std::future<dispatch::Reply>> callers;
  for (int i = 0; i < 10; ++i)
    callers.push_back(
        testsupport::start_command(d, i % 2 ? "is_authenticated" : "get_workspaces", {{"useStaging", false}}));
  auto st = status();
  EXPECT_EQ(st["state"], "renewing") << st;
  EXPECT_NE(st["message"].get<std::string>().find("has not answered yet"), std::string::npos) << st;
  EXPECT_TRUE(stored());  // a stall is no sign-out

  for (int i = 0; i < 10; i += 2) callers[i].wait();  // the workspace calls carry the renewed token
  for (int i = 1; i < 10; i += 2) EXPECT_EQ(callers[i].get().value, json(true));
  EXPECT_EQ(status()["state"], "signed_in");
  EXPECT_EQ(idp.refreshes(), 1);
  EXPECT_EQ(idp.reuses(), 0);
  const auto [refresh, access] = idp.last_issued();
  EXPECT_EQ(stored()->refresh_token, refresh);
  EXPECT_EQ(stored()->access_token, access);
  for (const auto& r : idp.server().requests()) {
    if (r.target != "/v1/graphql") continue;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + access);
  }
}

TEST_F(Renewal, ARefusedRenewalEndsTheSessionRemovesTheRecordAndIsNotSentAgain) {
  store("old", "never-issued", -5);
  auto st = status();
  EXPECT_EQ(st["state"], "ended") << st;
  EXPECT_EQ(st["message"], "Your Ostrel session has ended: the sign-in service refused to renew it. Log in again.");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(status()["state"], "ended");
  EXPECT_EQ(idp.refreshes(), 1);
  EXPECT_TRUE(call("logout").ok);
  EXPECT_EQ(status(), json({{"state", "signed_out"}, {"message", nullptr}, {"waitingS", 0}}));
}

TEST_F(Renewal, ARenewalWhoseAnswerIsLostIsNeverSentAgainWhileOneNeverSentIsTriedAgain) {
  // Renewed by the provider, but the connection drops before the answer.
  idp.drop_answers(true);
  const auto first = idp.grant();
  store("old", first, -5);
  EXPECT_FALSE(signed_in());
  auto st = status();
  EXPECT_EQ(st["state"], "ended") << st;
  EXPECT_EQ(st["message"],
            "Your Ostrel session has ended: the connection to the sign-in service broke while your sign-in was being "
            "renewed. Log in again.");
  EXPECT_FALSE(stored());
  EXPECT_EQ(idp.refreshes(), 1);
  EXPECT_EQ(idp.reuses(), 0);

  // A stored record that still holds the spent token (here a legacy file): not sent either.
  idp.drop_answers(false);
  auto spent = auth::token_store::StoredTokens{"old", first, core::time::to_rfc3339(core::time::now() - 5s), false};
  std::filesystem::create_directories(t.app_data());
  std::ofstream(t.app_data() / ".auth_tokens") << ts::to_json_text(spent);
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(status()["state"], "ended");
  EXPECT_EQ(idp.refreshes(), 1);

  // Nothing reached a provider that cannot be reached: the token is unspent and tried again.
  std::filesystem::remove(t.app_data() / ".auth_tokens");
  const auto fresh = idp.grant();
  store("old", fresh, -5);
  auth::CloudConfig c = auth::cloud_config();
  const auto reachable = c.idp_production;
  c.idp_production = "http://127.0.0.1:1";
  auth::set_cloud_config(c);
  st = status();
  EXPECT_EQ(st["state"], "unavailable") << st;
  EXPECT_NE(st["message"].get<std::string>().find("You are still logged in"), std::string::npos) << st;
  EXPECT_EQ(stored()->refresh_token, fresh);
  c.idp_production = reachable;
  auth::set_cloud_config(c);
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(idp.refreshes(), 2);
}

TEST_F(Renewal, LogoutRevokesTheRefreshTokenClearsTheSignInWindowAndDropsALateRenewal) {
  auto ws = std::make_shared<window::FakeWindowSystem>();
  t.app->manage<window::WindowSystem>(ws);
  const auto first = idp.grant();
  store("a", first, 3600);
  EXPECT_TRUE(call("logout").ok);
  wait_until([&] { return idp.revoked().size() == 1; });
  EXPECT_EQ(idp.revoked()[0], first);
  EXPECT_FALSE(idp.valid(first));
  EXPECT_EQ(ws->log().back()["op"], "clear_sign_in_web_data");
  for (const auto& r : idp.server().requests()) {
    if (r.target != OidcProvider::kRevokePath) continue;
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(OidcProvider::form(r.body)["token_type_hint"], "refresh_token");
    EXPECT_EQ(OidcProvider::form(r.body)["client_id"], "ostrel");
  }

  // Signed out while a renewal waits for its answer: the answer is not stored, and the refresh
  // token it brings is revoked as well.
  idp.stall(1500ms);
  const auto second = idp.grant();
  store("old", second, -5);
  auto waiting = testsupport::start_command(d, "is_authenticated");
  wait_until([&] { return idp.refreshes() == 1; });
  EXPECT_TRUE(call("logout").ok);
  EXPECT_EQ(waiting.get().value, json(false));
  wait_until([&] { return idp.revoked().size() == 3; });
  EXPECT_EQ(idp.revoked()[1], second);
  EXPECT_EQ(idp.revoked()[2], idp.last_issued().first);
  EXPECT_FALSE(stored());
  EXPECT_EQ(status()["state"], "signed_out");

  // A provider that offers no revocation gets no revocation request; the sign-out still succeeds.
  idp.offer_revocation(false);
  store("b", idp.grant(), 3600);
  const auto before = idp.server().requests().size();
  ws->fail("clear_sign_in_web_data", "web view gone");
  EXPECT_TRUE(call("logout").ok);
  wait_until([&] { return idp.server().requests().size() == before + 1; });  // the discovery document
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(idp.server().requests().back().target, OidcProvider::kDiscoveryPath);
  EXPECT_EQ(idp.revoked().size(), 3u);
}

}  // namespace
