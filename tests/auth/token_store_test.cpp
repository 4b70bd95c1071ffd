// The token store over an in-memory keychain and a local identity provider: the stored JSON, the
// reader's rules, the legacy file, expiry and the refresh grant, and the three commands.
#include "cloud_fixture.h"
#include "oidc_provider.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using authtest::CloudFixture;
using core::json;
using testsupport::HttpReply;
using testsupport::HttpRequest;
namespace ts = auth::token_store;

// The production path of the token request; a record with `use_staging` set is expected to send to
// the same path under "/staging".
const char* kTokenPath = "/realms/ostrel/protocol/openid-connect/token";

// The map comes back by value, so the tests index it with `[]`: a field that was not sent reads as
// "" and fails the comparison instead of throwing.
std::map<std::string, std::string> form_of(const std::string& body) { return authtest::OidcProvider::form(body); }

// Runs the store against a local server whose answer a test can swap between calls. `m` and
// `reply` stand before `idp` because members are built in order and destroyed in reverse: the
// server's handler uses both, so they must outlive it. Unless a test changes it, the answer is a
// good renewal with a 600 s lifetime and a new refresh token.
struct TokenStore : CloudFixture {
  std::mutex m;
  HttpReply reply{200, R"({"access_token":"new-SECRET-access","token_type":"Bearer","expires_in":600,"refresh_token":"new-SECRET-refresh"})",
                  {{"Content-Type", "application/json"}}};
  // The handler copies `reply` out while it holds the lock, so a swap through `answer` cannot tear
  // an answer being read. Each request gets whatever was set last.
  testsupport::HttpServer idp{[this](const HttpRequest&) {
    std::lock_guard l(m);
    return reply;
  }};
  TokenStore() { use_server(idp); }
  void answer(HttpReply r) {
    std::lock_guard l(m);
    reply = std::move(r);
  }
  // Waits for the whole lookup, including a refresh if the record needs one. A failure comes out
  // as an exception and fails the calling test.
  std::string token() {
    return t.rt->block_on(ts::get_access_token(t.app));
  }
  // Turns the error into its text so tests can compare it. Only `core::Error` is caught; another
  // exception type escapes and fails the test. An unexpected success gives "(no failure)", which
  // no expected text matches.
  std::string failure() {
    try {
      t.rt->block_on(ts::get_access_token(t.app));
    } catch (const core::Error& e) {
      return e.text();
    }
    return "(no failure)";
  }
  // Replaces an earlier file. The stream is a temporary, closed at the end of its statement, so
  // the text is on file before the store is asked to read it.
  void write_legacy(const std::string& text) {
    std::filesystem::create_directories(t.app_data());
    std::ofstream(t.app_data() / ".auth_tokens", std::ios::binary) << text;
  }
  // Builds the JSON by hand, so both token arguments go in unescaped. `refresh_json` has to be a
  // JSON value, either a string with its own quotes or `null`, and a `\r` written with its
  // backslash in `access` becomes a real carriage return only when parsed. A negative
  // `valid_for_s` gives an expired record: -10 puts the expiry ten seconds in the past.
  static std::string record(const std::string& access, const char* refresh_json, std::int64_t valid_for_s,
                            bool staging = false) {
    return R"({"access_token":")" + access + R"(","refresh_token":)" + refresh_json + R"(,"expiry":")" +
           core::time::to_rfc3339(core::time::now() + std::chrono::seconds(valid_for_s)) + R"(","use_staging":)" +
           (staging ? "true" : "false") + "}";
  }
};

TEST(StoredTokensJson, IsWrittenCompactInFieldOrder) {
  // The whole text is compared, so a space or a changed key order fails. A missing refresh token
  // is written as an explicit `null`, not left out, and the expiry is copied as given, with or
  // without a fraction.
  EXPECT_EQ(ts::to_json_text({"a", "r", "2026-01-02T03:04:05.123+00:00", true}),
            R"({"access_token":"a","refresh_token":"r","expiry":"2026-01-02T03:04:05.123+00:00","use_staging":true})");
  EXPECT_EQ(ts::to_json_text({"a", std::nullopt, "2026-01-02T03:04:05+00:00", false}),
            R"({"access_token":"a","refresh_token":null,"expiry":"2026-01-02T03:04:05+00:00","use_staging":false})");
}

TEST(StoredTokensJson, IsReadStrictlyWithoutQuotingTheInput) {
  // An absent `refresh_token` and a `null` one both read as no value, hence the default of
  // `refresh`. Unknown keys such as `other` are ignored, and key order and surrounding spaces do
  // not matter.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::optional<std::string> refresh = std::nullopt;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expiry":"x","use_staging":true})", "", "r"},
      {R"({"access_token":"a","expiry":"x","use_staging":false,"other":[1]})", ""},
      {R"( {"use_staging":false,"expiry":"x","refresh_token":null,"access_token":"a"} )", ""},
      {R"({"access_token":"a","refresh_token":"r","expiry":"x"})", "missing field `use_staging`"},
      {R"({"refresh_token":"r","expiry":"x","use_staging":true})", "missing field `access_token`"},
      {R"({"access_token":"a","access_token":"b","expiry":"x","use_staging":true})", "duplicate field `access_token`"},
      {R"({"access_token":"a","expiry":"x","use_staging":"yes"})", "invalid type for field `use_staging`: expected a boolean"},
      {R"(["a"])", "invalid type: expected struct StoredTokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      // The expiry "x" is accepted here: parsing checks only that the fields are there with the
      // right types. A date that cannot be read fails later, when the token is asked for.
      auto t = ts::parse_stored_tokens(c.text);
      EXPECT_EQ(t.access_token, "a");
      EXPECT_EQ(t.refresh_token, c.refresh);
    } else {
      try {
        ts::parse_stored_tokens(c.text);
        ADD_FAILURE() << "read";
      } catch (const core::Error& e) {
        EXPECT_EQ(e.text(), c.error);
      }
    }
  }
  // Syntax errors and text after the object fail without echoing what was read.
  for (std::string bad : {R"({"access_token":SECRETVALUE})", R"({"access_token":"a","expiry":"x","use_staging":true}SECRET)",
                          R"({"access_token":"SECRET)"}) {
    // The three inputs break in different places: a bare word as a value, text after a complete
    // object, and a string that is never closed. Each message must still say "parse error", so an
    // empty text would not pass.
    try {
      ts::parse_stored_tokens(bad);
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.text().find("SECRET"), std::string::npos) << e.text();
      EXPECT_NE(e.text().find("parse error"), std::string::npos) << e.text();
    }
  }
}

TEST_F(TokenStore, SaveWritesTheRecordAndItsExpiry) {
  // Taken before the save so that the expiry is bracketed without a tolerance: it must lie between
  // this time plus 600 s and the time after the save plus 600 s. An expiry cut to whole seconds
  // could fall below the lower bound.
  auto before = core::time::now();
  ts::save_tokens(t.app, "acc", "ref", 600, true);
  auto text = *keyring->secret(ts::kService, ts::kAccount);
  std::smatch m;
  // `regex_match` needs the whole text to fit, so this also checks the compact form and the field
  // order. It asserts because the next steps use the captured expiry.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"re(\{"access_token":"acc","refresh_token":"ref","expiry":"([^"]+)","use_staging":true\})re")))
      << text;
  std::string expiry = m[1];
  // The fraction may be missing or have 3, 6 or 9 digits, and UTC is written as `+00:00`, not `Z`.
  EXPECT_TRUE(std::regex_match(expiry, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"))) << expiry;
  auto e = *core::time::parse_rfc3339(expiry);
  EXPECT_GE(e, before + std::chrono::seconds(600));
  EXPECT_LE(e, core::time::now() + std::chrono::seconds(600));

  // A token saved directly comes with no refresh token and no lifetime of its own, so the record
  // gets `kDirectLifetime` and the production setting. It overwrites the record saved above.
  auto r = call("save_access_token_directly", {{"accessToken", "direct"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  auto direct = *stored();
  EXPECT_EQ(direct.access_token, "direct");
  EXPECT_EQ(direct.refresh_token, std::nullopt);
  EXPECT_FALSE(direct.use_staging);
  auto de = *core::time::parse_rfc3339(direct.expiry);
  // The 60 s below the full lifetime allow for the time between the save and this check.
  EXPECT_GT(de, core::time::now() + std::chrono::seconds(ts::kDirectLifetime - 60));
  EXPECT_LE(de, core::time::now() + std::chrono::seconds(ts::kDirectLifetime));
  EXPECT_EQ(token(), "direct");
  // A record that has not expired is handed out as it stands, without asking the identity
  // provider.
  EXPECT_TRUE(idp.requests().empty());
}

TEST_F(TokenStore, SaveFailuresAndAChangedReadBack) {
  testsupport::LogCapture logs("auth::token_store");
  // Makes the read that verifies a save return other text. The mismatch is logged as an error, yet
  // the save still returns normally and logs success. The override is reset afterwards so that
  // later reads see the real record.
  keyring->read_back_override = "something else";
  EXPECT_NO_THROW(ts::save_tokens(t.app, "acc", "ref", 60, false));
  EXPECT_TRUE(logs.contains("error [TokenStore] KEYRING VERIFICATION FAILED: stored data doesn't match!"));
  EXPECT_TRUE(logs.contains("info [TokenStore] === TOKENS SAVED SUCCESSFULLY ==="));
  keyring->read_back_override.reset();

  keyring->fail_write = "locked collection";
  // The inner catch checks the text and throws again, so that `EXPECT_THROW` can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          ts::save_tokens(t.app, "acc2", "ref2", 60, false);
        } catch (const core::Error& e) {
          EXPECT_EQ(e.text(), "Failed to save to keyring: locked collection");
          throw;
        }
      },
      core::Error);
  auto r = call("save_access_token_directly", {{"accessToken", "x"}});
  EXPECT_EQ(r.error, "Failed to save to keyring: locked collection");
  keyring->fail_write.reset();
  EXPECT_EQ(stored()->access_token, "acc");  // the earlier record stays

  // Fails one step earlier than `fail_write`: the entry itself cannot be made, and the message has
  // its own prefix to tell the two apart.
  keyring->fail_entry = "no bus";
  r = call("save_access_token_directly", {{"accessToken", "x"}});
  EXPECT_EQ(r.error, "Failed to create keyring entry: no bus");
  EXPECT_THROW(ts::save_tokens(t.app, "a", "r", 1LL << 62, false), core::Error);  // no date holds it
}

TEST_F(TokenStore, NothingStoredMeansNotAuthenticated) {
  EXPECT_EQ(failure(), "Not authenticated");
  // Being signed out is an answer, not an error: the command replies `false`, and signing out with
  // nothing stored succeeds.
  auto r = call("is_authenticated");
  EXPECT_EQ(r.value, json(false));
  r = call("logout");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
}

TEST_F(TokenStore, TheLegacyFileIsReadOnlyWhenTheKeychainHasNoRecord) {
  write_legacy(record("from-file", R"("file-refresh")", 3600));
  EXPECT_EQ(token(), "from-file");
  EXPECT_FALSE(keyring->secret(ts::kService, ts::kAccount));  // nothing written

  // A keychain record that does not parse is the failure, whatever the file holds.
  keyring->put(ts::kService, ts::kAccount, "not json");
  // Falling back to the file is for a keychain with no record. If a damaged record fell back too,
  // this would return "from-file", since the file's token is still valid.
  EXPECT_NE(failure().find("parse error"), std::string::npos);
  EXPECT_EQ(call("is_authenticated").value, json(false));

  // An expired file record is renewed into the keychain; the file stays until sign-out.
  keyring->entry(ts::kService, ts::kAccount)->delete_password();
  write_legacy(record("old", R"("file-refresh")", -10));
  EXPECT_EQ(token(), "new-SECRET-access");
  EXPECT_EQ(form_of(idp.requests().back().body)["refresh_token"], "file-refresh");
  EXPECT_EQ(stored()->access_token, "new-SECRET-access");
  EXPECT_TRUE(std::filesystem::exists(t.app_data() / ".auth_tokens"));
  // The second call must find the renewed record in the keychain. Had it read the file again, the
  // expired record there would have caused a second request, and the count below would be 2.
  EXPECT_EQ(token(), "new-SECRET-access");
  EXPECT_EQ(idp.requests().size(), 1u);

  EXPECT_TRUE(call("logout").ok);
  EXPECT_FALSE(keyring->secret(ts::kService, ts::kAccount));
  EXPECT_FALSE(std::filesystem::exists(t.app_data() / ".auth_tokens"));
}

TEST_F(TokenStore, LogoutSucceedsWhenTheFileCannotBeRemoved) {
  testsupport::LogCapture logs("auth::token_store");
  // A directory with something in it, at the path of the token file, cannot be removed by a plain
  // file removal, whatever the permissions of the account running the test.
  std::filesystem::create_directories(t.app_data() / ".auth_tokens" / "inside");
  auto r = call("logout");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(logs.contains("warning [TokenStore] Failed to delete token file: "));
  // The failed removal does not end the sign-out early: the keychain is still handled.
  EXPECT_TRUE(logs.contains("info [TokenStore] No tokens in keyring to delete"));
}

TEST_F(TokenStore, AnExpiredRecordIsRefreshedWithTheRefreshGrant) {
  store("old-SECRET", "refresh-SECRET-1", -5);
  EXPECT_EQ(token(), "new-SECRET-access");
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kTokenPath);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The body is compared as one string, which fixes the order of the fields as well as their
  // values.
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=refresh-SECRET-1&client_id=ostrel");
  auto rec = *stored();
  EXPECT_EQ(rec.refresh_token, "new-SECRET-refresh");
  auto e = *core::time::parse_rfc3339(rec.expiry);
  // The new expiry counts from the moment of the refresh: `expires_in` 600 gives a time between
  // 590 and 600 s from now, with 10 s allowed for the test itself.
  EXPECT_LE(e, core::time::now() + std::chrono::seconds(600));
  EXPECT_GT(e, core::time::now() + std::chrono::seconds(590));

  // No refresh token and no lifetime in the answer: the old refresh token and 3600 s.
  answer({200, R"({"access_token":"third","token_type":"bearer"})", {{"Content-Type", "application/json; charset=utf-8"}}});
  // The record's own `use_staging` picks the staging path for the refresh, and the renewed record
  // must keep it, or the next refresh would go to production.
  store("old", "keep-me", -5, true);
  EXPECT_EQ(token(), "third");
  EXPECT_EQ(idp.requests().back().target, std::string("/staging") + kTokenPath);
  rec = *stored();
  EXPECT_EQ(rec.refresh_token, "keep-me");
  EXPECT_TRUE(rec.use_staging);
  e = *core::time::parse_rfc3339(rec.expiry);
  EXPECT_GT(e, core::time::now() + std::chrono::seconds(3590));
}

// An answer that refuses the renewal for good (invalid_grant), or that may have renewed it without
// a usable answer (a 200 that cannot be read, a gateway's 504), ends the sign-in and removes the
// record; any other failed answer leaves the record for the next try.
TEST_F(TokenStore, RefreshFailuresKeepTheRecordUnlessTheSignInEnded) {
  const std::string location_hit = "/never";
  // `kept` says whether the record must survive. The text alone does not show it: the 500 and the
  // 504 answers give the same message, but the first keeps the record and the second removes it.
  struct Case {
    HttpReply reply;
    std::string text;
    bool kept;
  } cases[] = {
      {{400,
        R"({"error":"invalid_grant","error_description":"Token is not active"})",
        {{"Content-Type", "application/json"}}},
       "Token refresh failed: Server returned error response",
       false},
      {{401, R"({"error":"invalid_client"})", {{"Content-Type", "application/json"}}},
       "Token refresh failed: Server returned error response",
       true},
      {{302, "", {{"Location", "/never"}}},
       "Token refresh failed: Other error: Server returned empty error response",
       true},
      {{500, "<html>oops</html>"}, "Token refresh failed: Failed to parse server response", true},
      {{504, "<html>upstream timed out</html>"}, "Token refresh failed: Failed to parse server response", false},
      {{200, R"({"token_type":"Bearer"})", {{"Content-Type", "application/json"}}},
       "Token refresh failed: Failed to parse server response",
       false},
      {{200, "", {{"Content-Type", "application/json"}}},
       "Token refresh failed: Other error: Server returned empty response body",
       false},
      {{200, R"({"access_token":"a","token_type":"b"})", {{"Content-Type", "text/html"}}},
       "Token refresh failed: Other error: Unexpected response Content-Type: \"text/html\", should be `application/json`",
       false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A different refresh token for each case, "ref-1", "ref-2" and so on, shows that the last
    // request belongs to this case. The record is stored anew each time because the case before
    // may have removed it.
    const std::string refresh = "ref-" + std::to_string(++n);
    store("old", refresh, -5);
    answer(c.reply);
    EXPECT_EQ(failure(), c.text);
    EXPECT_EQ(form_of(idp.requests().back().body)["refresh_token"], refresh);
    if (c.kept)
      EXPECT_EQ(stored()->access_token, "old");
    else
      EXPECT_FALSE(stored());
  }
  for (const auto& r : idp.requests()) EXPECT_NE(r.target, location_hit);  // the redirect was not followed

  // Changes only the production address and leaves the rest of the configuration as it was. The
  // connection to port 1 is expected to fail, which stands for a provider that cannot be reached.
  auth::CloudConfig c = auth::cloud_config();
  c.idp_production = "http://127.0.0.1:1";
  auth::set_cloud_config(c);
  store("old", "unsent", -5);
  EXPECT_EQ(failure(), "Token refresh failed: Request failed");
  EXPECT_EQ(stored()->access_token, "old");  // nothing was sent: the record stays for the next try

  // Expired and without a refresh token, the record cannot be renewed, so the error comes before
  // any request.
  store("old", std::nullopt, -5);
  EXPECT_EQ(failure(), "No refresh token");
  // The message names the field but does not repeat the stored value.
  keyring->put(ts::kService, ts::kAccount, R"({"access_token":"a","expiry":"yesterday","use_staging":false})");
  EXPECT_EQ(failure(), "invalid RFC 3339 date-time in `expiry`");
}

TEST_F(TokenStore, ConcurrentCallersRefreshOnce) {
  store("old", "only-once", -5);
  HttpReply slow = reply;
  // Holds the first refresh open for 300 ms so that the other callers arrive while it is still
  // running. With an instant answer they might come after it and find a fresh record, and the test
  // would prove nothing.
  slow.delay = std::chrono::milliseconds(300);
  answer(slow);
  std::vector<std::string> got(4);
  std::vector<std::thread> callers;
  // `g` refers to an element of `got`, so each thread writes its own string. `got` has its full
  // size before the first thread starts; growing it later would leave the threads with dangling
  // references.
  for (auto& g : got) callers.emplace_back([&] { g = t.rt->block_on(ts::get_access_token(t.app)); });
  for (auto& c : callers) c.join();
  for (const auto& g : got) EXPECT_EQ(g, "new-SECRET-access");
  // Four separate refreshes would have sent the same refresh token four times.
  EXPECT_EQ(idp.requests().size(), 1u);
}

TEST_F(TokenStore, NoTokenTextReachesTheLogs) {
  testsupport::LogCapture store_logs("auth::token_store");
  testsupport::LogCapture auth_logs("auth::oauth");
  store("old-SECRET", "refresh-SECRET", -5);
  // Checking the sign-in renews an expired record, so this call puts both the old and the new
  // tokens through the logging code.
  EXPECT_EQ(call("is_authenticated").value, json(true));
  keyring->put(ts::kService, ts::kAccount, R"({"access_token":"SECRET)");
  EXPECT_EQ(call("is_authenticated").value, json(false));
  call("save_access_token_directly", {{"accessToken", "direct-SECRET"}});
  // The length is that of the renewed token, "new-SECRET-access" with 17 characters;
  // "direct-SECRET" has 13. These two checks also prove that the captures hold lines, so the
  // search below does not pass on empty logs.
  EXPECT_TRUE(store_logs.contains("info [TokenStore] Access token length: 17"));
  EXPECT_TRUE(auth_logs.contains("info [Auth] Checking if authenticated"));
  for (const auto* l : {&store_logs, &auth_logs})
    for (const auto& line : l->lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(TokenStore, TokensThatAreNotPrintableAsciiAreRefusedWhereverTheyEnter) {
  const std::string refused = "Invalid access token: only printable ASCII characters are allowed";
  // The second value needs its length of 4: built from the plain literal, the string would end at
  // the NUL and be the acceptable "AT". The third has 0x7f, one past `~`, the last printable
  // character.
  for (std::string bad : {std::string("AT\r\nX-Injected: yes"), std::string("AT\0X", 4), std::string("AT\x7f")}) {
    auto r = call("save_access_token_directly", {{"accessToken", bad}});
    EXPECT_EQ(r.error, refused);
  }
  // The refresh token is held to the same rule, even when the access token is good.
  EXPECT_THROW(ts::save_tokens(t.app, "acc", "ref\n", 60, false), core::Error);
  EXPECT_FALSE(keyring->secret(ts::kService, ts::kAccount));  // nothing was stored
  EXPECT_TRUE(call("save_access_token_directly", {{"accessToken", "A-Z a-z 0-9 ~!#$%&'()*+,./:;<=>?@[]^_`{|}"}}).ok);

  // A stored record (here the legacy file) with a line break in its token sends nothing.
  keyring->entry(ts::kService, ts::kAccount)->delete_password();
  // The doubled backslashes leave `\r\n` as JSON escapes in the file. The file is therefore valid
  // JSON, and the line break appears only in the decoded token, which is where it has to be
  // caught.
  write_legacy(record("AT\\r\\nX-Injected: yes", "null", 3600));
  EXPECT_EQ(failure(), "invalid value for field `access_token`: only printable ASCII characters are allowed");
  EXPECT_EQ(call("get_workspaces", {{"useStaging", false}}).error,
            "invalid value for field `access_token`: only printable ASCII characters are allowed");
  EXPECT_TRUE(idp.requests().empty());

  // A refresh answer carrying one is refused; its refresh token was spent, so the sign-in ends.
  store("old", "ref", -5);
  // In a raw string the escapes reach the client as JSON escapes, so the answer parses well and is
  // refused for the decoded token.
  answer({200, R"({"access_token":"new\r\nX-Injected: yes","token_type":"Bearer"})", {{"Content-Type", "application/json"}}});
  EXPECT_EQ(failure(), refused);
  EXPECT_FALSE(stored());
  store("old", "ref-2", -5);
  // Here the access token is good and only the refresh token is not; the answer is refused as a
  // whole.
  answer({200, R"({"access_token":"new","token_type":"Bearer","refresh_token":"r\u0000"})", {{"Content-Type", "application/json"}}});
  EXPECT_EQ(failure(), "Invalid refresh token: only printable ASCII characters are allowed");
  // One request for each of the two refreshes. Both went to the token path, so no refused token
  // was used for another call.
  EXPECT_EQ(idp.requests().size(), 2u);
  for (const auto& r : idp.requests()) EXPECT_EQ(r.target, kTokenPath);
}

TEST_F(TokenStore, WithoutAKeychainOneRefreshServesEveryCallerAndItsRenewalIsKept) {
  testsupport::LogCapture logs("auth::token_store");
  // Stays set for the whole test, so the keychain can neither give nor take a record. A renewal
  // has to be held by the running program.
  keyring->fail_entry = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  const std::string legacy = record("old-SECRET", R"("file-refresh")", -10);
  write_legacy(legacy);
  // A lifetime of 1 s, so that the wait of 1.5 s below is enough to make the renewal itself need
  // renewing.
  answer({200, R"({"access_token":"short-lived","token_type":"Bearer","expires_in":1,"refresh_token":"short-refresh"})",
          {{"Content-Type", "application/json"}}});
  EXPECT_EQ(token(), "short-lived");
  EXPECT_EQ(form_of(idp.requests().back().body)["refresh_token"], "file-refresh");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the kept renewal expires

  // The copy brings the JSON content type along; only the body and the delay are replaced. The
  // delay keeps the refresh running while the 20 calls gather.
  HttpReply slow = reply;
  slow.body = R"({"access_token":"new-SECRET-access","token_type":"Bearer","expires_in":600,"refresh_token":"new-SECRET-refresh"})";
  slow.delay = std::chrono::milliseconds(300);
  answer(slow);
  std::vector<std::future<dispatch::Reply>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(testsupport::start_command(d, "is_authenticated"));
  for (auto& c : calls) EXPECT_EQ(c.get().value, json(true));
  auto reqs = idp.requests();
  // One request for the first renewal and one shared by all 20 calls.
  ASSERT_EQ(reqs.size(), 2u);
  // The file still holds "file-refresh", which the first renewal has already used, so the kept
  // record must come before the file.
  EXPECT_EQ(form_of(reqs[1].body)["refresh_token"], "short-refresh");  // the kept renewal's own

  answer({200, R"([{"data":{"my_users":[]}}])"});
  auto r = call("get_workspaces", {{"useStaging", false}});
  EXPECT_TRUE(r.ok) << r.error;
  // The token from the shared refresh is used without another one: two refreshes and this call
  // make the three requests.
  EXPECT_EQ(idp.requests().back().header("Authorization"), "Bearer new-SECRET-access");
  EXPECT_EQ(idp.requests().size(), 3u);

  // Counts the lines that report the missing keychain. More than twenty calls met the same
  // failure, but it is to be told once.
  int told = 0;
  for (const auto& l : logs.lines()) {
    told += l.find("The keychain is unavailable (Failed to create keyring entry: Cannot autolaunch") != std::string::npos;
    EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }
  EXPECT_EQ(told, 1);
  std::ifstream in(t.app_data() / ".auth_tokens", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), legacy);  // nothing written in the clear

  // Signing out drops the kept renewal with the rest.
  EXPECT_TRUE(call("logout").ok);
  // The sign-out must remove the file too: either the kept renewal or the file, if left behind,
  // would give another result.
  EXPECT_EQ(failure(), "Not authenticated");
}

// Uses a bare `TestApp` instead of the `TokenStore` fixture, so the save goes to the system's
// secret service and meets a real connection failure.
TEST(NoSecretService, WithoutAServiceEverySaveFailsAndNothingIsWrittenInTheClear) {
  testsupport::TestApp t;
  // A bus address where nothing listens; libsecret has not connected in this process yet.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before `setenv`, which may invalidate the pointer that `getenv` returned.
  std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (t.dir.path() / "no-bus").string()).c_str(), 1);
  try {
    ts::save_tokens(t.app, "clear-text?", "r", 60, false);
    ADD_FAILURE() << "saved without a Secret Service";
  } catch (const core::Error& e) {
    // `rfind` with position 0 tests for a prefix. The rest of the message comes from the failed
    // connection and is not fixed here.
    EXPECT_EQ(e.text().rfind("Failed to create keyring entry: ", 0), 0u) << e.text();
  }
  // Reading is milder than saving: with no keychain and no legacy file the answer is that nobody
  // is signed in, not a keychain error.
  try {
    t.rt->block_on(ts::get_access_token(t.app));
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.text(), "Not authenticated");
  }
  EXPECT_FALSE(std::filesystem::exists(t.app_data() / ".auth_tokens"));
  if (old) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
