// The token store on a real Secret Service (gnome-keyring in a private session bus).
#include "auth/token_store/keyring.h"
#include "auth/token_store/token_store.h"
#include "dispatch/dispatch.h"
#include "secret_tool.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace
