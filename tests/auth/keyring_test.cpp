// The token store on a real Secret Service (gnome-keyring in a private session bus).
#include "auth/token_store/keyring.h"
#include "auth/config.h"
#include "auth/token_store/token_store.h"
#include "dispatch/dispatch.h"
#include "oidc_provider.h"
#include "secret_tool.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

namespace ts = auth::token_store;

TEST(SecretService, StoresReadsAndClearsTheItem) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run-with-keyring.sh";
  testsupport::TestApp t;
  ts::save_tokens(t.app, "kr-access", "kr-refresh", 3600, false);
  auto text = testsupport::stored_item();
  EXPECT_EQ(ts::parse_stored_tokens(text).access_token, "kr-access");
  EXPECT_EQ(text.rfind(R"({"access_token":"kr-access","refresh_token":"kr-refresh","expiry":")", 0), 0u) << text;
  EXPECT_EQ(t.rt->block_on(ts::get_access_token(t.app)), "kr-access");

  // An item another tool wrote under the same service and account is the record.
  ASSERT_EQ(std::system("printf '%s' '{\"access_token\":\"tool\",\"expiry\":\"2200-01-01T00:00:00Z\",\"use_staging\":false}'"
                        " | secret-tool store --label=x service com.ostrel.recorder account auth_tokens"),
            0);
  EXPECT_EQ(t.rt->block_on(ts::get_access_token(t.app)), "tool");

  ts::clear_tokens(t.app);
  EXPECT_EQ(testsupport::stored_item(), "");
  EXPECT_THROW(t.rt->block_on(ts::get_access_token(t.app)), core::Error);
  EXPECT_FALSE(ts::secret_service_keyring()->entry(ts::kService, ts::kAccount)->delete_password());
}

// Six rounds of twenty callers on an expired record while the cores are busy: each round sends one
// refresh request and every caller gets its answer.
TEST(SecretService, ConcurrentCallersOnABusyMachineRenewOnce) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run-with-keyring.sh";
  authtest::OidcProvider idp;
  auth::CloudConfig c;
  c.idp_production = idp.server().url();
  auth::set_cloud_config(c);
  testsupport::TestApp t;
  std::atomic<bool> busy{true};
  std::vector<std::jthread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i)
    load.emplace_back([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    ts::save_tokens(t.app, "expired", idp.grant(), -5, false);
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 20; ++i)
      callers.push_back(std::async(std::launch::async, [&] { return t.rt->block_on(ts::get_access_token(t.app)); }));
    std::vector<std::string> got;
    for (auto& f : callers) got.push_back(f.get());
    for (const auto& g : got) EXPECT_EQ(g, idp.last_issued().second);
    EXPECT_EQ(idp.refreshes(), round);
  }
  busy = false;
  EXPECT_EQ(idp.reuses(), 0);
  ts::clear_tokens(t.app);
  auth::set_cloud_config(std::nullopt);
}

// Twenty callers on an expired record while the cores are busy and the provider renews at once but
// answers only after 32 s, longer than any transfer's stall limit: one refresh request, its answer
// received and stored, no reuse; meanwhile the sign-in shows as renewing, not as signed out.
TEST(SecretService, ConcurrentCallersOnAStalledProviderShareOneRenewal) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run-with-keyring.sh";
  using namespace std::chrono_literals;
  authtest::OidcProvider idp;
  auth::CloudConfig c;
  c.idp_production = idp.server().url();
  auth::set_cloud_config(c);
  testsupport::TestApp t;
  ts::save_tokens(t.app, "expired", idp.grant(), -5, false);

  std::atomic<bool> busy{true};
  std::vector<std::jthread> load;
  for (int i = 0; i < 4; ++i)
    load.emplace_back([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  idp.stall(32s);
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 20; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return t.rt->block_on(ts::get_access_token(t.app)); }));
  std::this_thread::sleep_for(3s);
  auto st = t.rt->block_on(ts::get_auth_status(t.app, 100ms));
  EXPECT_EQ(st.state, ts::AuthStatus::State::Renewing);
  busy = false;
  load.clear();

  const auto [refresh, access] = idp.last_issued();
  for (auto& f : callers) EXPECT_EQ(f.get(), access);
  EXPECT_EQ(idp.refreshes(), 1);
  EXPECT_EQ(idp.reuses(), 0);
  auto stored = ts::parse_stored_tokens(testsupport::stored_item());
  EXPECT_EQ(stored.refresh_token, refresh);
  EXPECT_EQ(t.rt->block_on(ts::get_auth_status(t.app, 100ms)).state, ts::AuthStatus::State::SignedIn);
  ts::clear_tokens(t.app);
  auth::set_cloud_config(std::nullopt);
}

}  // namespace
