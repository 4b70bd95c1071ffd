// The sign-in flow with a fake window system and a local identity provider: PKCE and the
// authorization URL, the navigation handler of the window "auth", the code exchange and its events.
#include "auth/oauth/auth_state.h"
#include "auth/oauth/oauth.h"
#include "auth/oauth/pkce.h"
#include "cloud_fixture.h"
#include "support/log_capture.h"
#include "window/fake_window_system.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using authtest::CloudFixture;
using core::json;
using testsupport::HttpReply;
using testsupport::HttpRequest;
namespace oa = auth::oauth;

TEST(Pkce, MatchesTheRfcVectorsAndEncodings) {
  // RFC 7636 appendix B.
  EXPECT_EQ(oa::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Results carry no "=" padding. The last two inputs produce the digits where the URL alphabet
  // differs from plain base64: fb ff splits into the values 62, 63 and 60, giving "-_8" where
  // plain base64 has "+/8=".
  const std::pair<std::string, std::string> b64[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"}};
  for (const auto& [in, out] : b64) EXPECT_EQ(oa::base64url(in), out);
  auto v1 = oa::random_base64url(32), v2 = oa::random_base64url(32);
  // The argument counts random bytes, not characters: 32 bytes are 256 bits, which at 6 bits a
  // character need 43 characters, and 16 bytes need 22.
  EXPECT_EQ(v1.size(), 43u);
  EXPECT_EQ(oa::random_base64url(16).size(), 22u);
  EXPECT_NE(v1, v2);

  // Form encoding, not path encoding: a space becomes "+", "~" is escaped while "*", "-", "." and
  // "_" stay, and a non-ASCII character is escaped byte by byte, so the two UTF-8 bytes of one
  // letter give two escapes.
  EXPECT_EQ(oa::form_urlencode("aZ09*-._ ~:/?&=+\xc3\xa9"), "aZ09*-._+%7E%3A%2F%3F%26%3D%2B%C3%A9");
  // Malformed escapes pass through unchanged instead of failing: "%zz" has no hex digits and "%2"
  // is cut short.
  EXPECT_EQ(oa::form_urldecode("a+b%3D%zz%2"), "a b=%zz%2");
  EXPECT_EQ(oa::authorization_url("https://idp.example/realms/ostrel/protocol/openid-connect/auth", "st-1", "ch_2"),
            "https://idp.example/realms/ostrel/protocol/openid-connect/auth?response_type=code&client_id=ostrel"
            "&state=st-1&code_challenge=ch_2&code_challenge_method=S256&redirect_uri=ostrel%3A%2F%2Fcallback"
            "&scope=openid+profile+email+offline_access");
  // When a key is repeated the last value wins, and a key without "=" still counts as present.
  auto q = oa::query_pairs("code=a%2Bb&state=1&code=last&error");
  EXPECT_EQ(q["code"], "last");
  EXPECT_EQ(q["state"], "1");
  EXPECT_EQ(q.count("error"), 1u);
  // A raw space makes the whole URL invalid, so the result is empty rather than a partial parse.
  EXPECT_FALSE(oa::parse_url("ostrel://callback?code=a b"));
  // User info, port and fragment are accepted but appear in none of the compared parts; the host
  // comes back without ":8443".
  auto p = oa::parse_url("https://user@idp.example:8443/realms/x?code=1#frag");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme + "|" + p->host + "|" + p->path + "|" + p->query, "https|idp.example|/realms/x|code=1");
}

struct SignIn : CloudFixture {
  std::shared_ptr<window::FakeWindowSystem> windows = std::make_shared<window::FakeWindowSystem>();
  std::shared_ptr<oa::AuthSlot> slot = std::make_shared<oa::AuthSlot>();
  std::mutex m;
  HttpReply token_reply{200,
                        R"({"access_token":"acc-SECRET","token_type":"Bearer","expires_in":300,"refresh_token":"ref-SECRET","id_token":"x.y.z"})",
                        {{"Content-Type", "application/json"}}};
  // Declared after the mutex and the reply that its handler reads, so it is built after them and
  // destroyed before them. Moving it above them would let a request touch members that do not
  // exist yet or any more.
  testsupport::HttpServer idp{[this](const HttpRequest&) {
    std::lock_guard l(m);
    return token_reply;
  }};
  SignIn() {
    t.app->manage<window::WindowSystem>(windows);
    t.app->manage(slot);
    use_server(idp);
  }
  // Takes the handler's lock, so the reply can be swapped while the server is running. It applies
  // to each later request until it is replaced again.
  void answer(HttpReply r) {
    std::lock_guard l(m);
    token_reply = std::move(r);
  }
  std::string start(bool staging = false) {
    auto r = call("start_auth_flow", {{"useStaging", staging}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value.get<std::string>() : "";
  }
  // Returns a copy made under the slot's lock, so a test can keep the verifier and the token after
  // the flow has emptied the slot.
  std::optional<oa::AuthState> pending() {
    std::lock_guard l(slot->m);
    return slot->pending;
  }
  // What the web view of "auth" would ask before loading `url`.
  bool navigate(const std::string& url) {
    auto w = windows->get("auth");
    EXPECT_TRUE(w && w->spec.on_navigation);
    return w->spec.on_navigation(url);
  }
  // Both values go into the URL unescaped, so callers pass URL-safe text. The extra session_state
  // parameter must not disturb the handler.
  std::string callback(const std::string& code, const std::string& state) {
    return std::string("ostrel://callback?code=") + code + "&state=" + state + "&session_state=s";
  }
};

TEST_F(SignIn, StartOpensTheAuthWindowOnTheAuthorizationUrl) {
  std::string url = start();
  auto w = windows->get("auth");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "Login to Ostrel");
  EXPECT_EQ(w->spec.width, 500);
  EXPECT_EQ(w->spec.height, 700);
  EXPECT_TRUE(w->spec.centered);
  EXPECT_EQ(w->spec.url, url);
  auto p = pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pkce_verifier.size(), 43u);
  EXPECT_EQ(p->csrf_token.size(), 22u);
  EXPECT_FALSE(p->use_staging);
  // Rebuilding the URL from the slot ties the two together: the page gets the hash of the stored
  // verifier, and its state is the stored token.
  EXPECT_EQ(url, oa::authorization_url(idp.url("/realms/ostrel/protocol/openid-connect/auth"), p->csrf_token,
                                       oa::s256_challenge(p->pkce_verifier)));

  // A second click while the window is open fails with the shell's text and keeps the sign-in
  // that the open window belongs to.
  auto r = call("start_auth_flow", {{"useStaging", false}});
  EXPECT_EQ(r.error, "a webview with label `auth` already exists");
  EXPECT_EQ(pending()->csrf_token, p->csrf_token);

  windows->destroy("auth");
  std::string again = start(true);
  EXPECT_NE(pending()->csrf_token, p->csrf_token);
  // Compares only from the challenge onward. The state comes earlier in the URL and differs
  // anyway, so comparing whole URLs would pass even if the verifier were reused.
  EXPECT_NE(again.substr(again.find("code_challenge=")), url.substr(url.find("code_challenge=")));
  EXPECT_EQ(again.rfind(idp.url("/staging/realms/ostrel/protocol/openid-connect/auth?"), 0), 0u) << again;
}

TEST_F(SignIn, TheRedirectIsBlockedAndExchangedAndTheWindowCloses) {
  testsupport::LogCapture logs("auth::oauth");
  testsupport::LogCapture store_logs("auth::token_store");
  start();
  auto p = *pending();
  EXPECT_TRUE(navigate(idp.url("/realms/ostrel/login-actions/authenticate?session_code=abc")));
  EXPECT_FALSE(navigate("ostrel://callback"));
  EXPECT_FALSE(navigate("ostrel://callback?error=access_denied&error_description=no"));
  // An event that must not come cannot be waited for, so this pause gives a wrongly started
  // exchange time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(t.shell->events().empty());
  EXPECT_TRUE(pending());  // still waiting for its code

  EXPECT_FALSE(navigate(callback("the-SECRET-code", p.csrf_token)));
  // The handler's answer only blocks the load; the end of the exchange is known by its event. The
  // checks below do not wait, so the window must be closed and the slot emptied before the event
  // is emitted.
  ASSERT_TRUE(t.shell->wait_for("auth-completed", std::chrono::seconds(10)));
  auto ev = t.shell->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, nullptr);
  EXPECT_FALSE(windows->exists("auth"));
  EXPECT_FALSE(pending());

  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/realms/ostrel/protocol/openid-connect/token");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, "grant_type=authorization_code&code=the-SECRET-code&code_verifier=" + p.pkce_verifier +
                              "&client_id=ostrel&redirect_uri=ostrel%3A%2F%2Fcallback");
  auto rec = *stored();
  EXPECT_EQ(rec.access_token, "acc-SECRET");
  EXPECT_EQ(rec.refresh_token, "ref-SECRET");
  EXPECT_FALSE(rec.use_staging);
  // An upper bound suffices here: the expiry was set from an earlier clock reading plus the
  // reply's 300 s, so it cannot lie beyond 300 s from now.
  EXPECT_LE(*core::time::parse_rfc3339(rec.expiry), core::time::now() + std::chrono::seconds(300));

  EXPECT_TRUE(logs.contains("info [Auth] Navigation to: ostrel://callback"));
  EXPECT_TRUE(logs.contains("info [Auth] Detected callback URL"));
  for (const auto* l : {&logs, &store_logs})
    for (const auto& line : l->lines()) {
      // The code and both tokens contain this marker, so one search covers all three.
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find(p.pkce_verifier), std::string::npos) << line;
      EXPECT_EQ(line.find(p.csrf_token), std::string::npos) << line;
      EXPECT_EQ(line.find("session_code"), std::string::npos) << line;
    }
}

TEST_F(SignIn, FailuresAreReportedByEventAndLeaveTheWindowOpen) {
  const auto expiry_ok = R"({"access_token":"a","token_type":"Bearer","refresh_token":"r"})";
  // The three replies fail at different points: an error status with an OAuth body, a redirect
  // with an empty body, and a success that lacks the refresh token.
  struct Case {
    HttpReply reply;
    std::string text;
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})", {{"Content-Type", "application/json"}}},
       "Token exchange failed: Server returned error response"},
      {{302, "", {{"Location", "/after-redirect"}}}, "Token exchange failed: Other error: Server returned empty error response"},
      {{200, R"({"access_token":"a","token_type":"Bearer"})", {{"Content-Type", "application/json"}}},
       "No refresh token received"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    t.shell->clear();
    // The failed exchange used up the pending sign-in: a new window starts a new one.
    if (windows->exists("auth")) windows->destroy("auth");
    start();
    // Starts each case without a record, so the check after the exchange speaks for this case
    // alone.
    keyring->entry(auth::token_store::kService, auth::token_store::kAccount)->delete_password();
    answer(c.reply);
    // The state is the right one, so the failure can only come from the exchange.
    navigate(callback("code", pending()->csrf_token));
    ASSERT_TRUE(t.shell->wait_for("auth-error", std::chrono::seconds(10)));
    EXPECT_EQ(t.shell->events().back().payload, json(c.text));
    EXPECT_EQ(t.shell->count("auth-completed"), 0);
    EXPECT_TRUE(windows->exists("auth"));
    EXPECT_FALSE(stored());
  }
  for (const auto& r : idp.requests()) EXPECT_NE(r.target, "/after-redirect");

  // A state that differs empties the slot; the next redirect finds nothing pending.
  t.shell->clear();
  // A reply that would succeed, so the errors below come from the state check and not from the
  // provider.
  answer({200, expiry_ok, {{"Content-Type", "application/json"}}});
  windows->destroy("auth");
  start();
  navigate(callback("code", "forged"));
  ASSERT_TRUE(t.shell->wait_for("auth-error", std::chrono::seconds(10)));
  EXPECT_EQ(t.shell->events().back().payload, json("CSRF token mismatch"));
  navigate(callback("code", "forged"));
  // The mismatch event is still recorded, so this waits for a second one; otherwise the last event
  // could still be the old one.
  ASSERT_TRUE(t.shell->wait_for("auth-error", std::chrono::seconds(10), 2));
  EXPECT_EQ(t.shell->events().back().payload, json("No auth state found"));

  auto r = call("handle_auth_callback", {{"code", "c"}, {"state", "s"}});
  EXPECT_EQ(r.error, "No auth state found");
}

TEST_F(SignIn, StagingAndTheDefaultLifetime) {
  answer({200, R"({"access_token":"a","token_type":"Bearer","refresh_token":"r"})", {{"Content-Type", "application/json"}}});
  start(true);
  auto p = *pending();
  EXPECT_TRUE(p.use_staging);
  // The page may hand over a code it obtained itself.
  auto r = call("handle_auth_callback", {{"code", "c"}, {"state", p.csrf_token}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  // The command's arguments name no environment: staging is taken from the pending sign-in.
  EXPECT_EQ(idp.requests().back().target, "/staging/realms/ostrel/protocol/openid-connect/token");
  auto rec = *stored();
  EXPECT_TRUE(rec.use_staging);
  // The reply has no expires_in, so a default of about an hour applies; the bound of 3590 s leaves
  // ten seconds for the test's own running time.
  EXPECT_GT(*core::time::parse_rfc3339(rec.expiry), core::time::now() + std::chrono::seconds(3590));
  EXPECT_TRUE(t.shell->events().empty());  // the command emits nothing
  EXPECT_TRUE(windows->exists("auth"));     // and closes nothing
}

}  // namespace
