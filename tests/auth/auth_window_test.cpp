// The sign-in in the real window "auth" (WebKitGTK under Xvfb) against a local identity provider:
// its login page redirects to "ostrel://callback", the window blocks that navigation, the code is
// exchanged with the verifier, the tokens are stored, "auth-completed" goes out and the window closes.
#include "auth/config.h"
#include "auth/oauth/auth_state.h"
#include "auth/token_store/keyring.h"
#include "auth/token_store/token_store.h"
#include "commands/auth/auth_commands.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_app.h"
#include "shell/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gdk/gdkx.h>  // after gtest: X11 defines None and Bool

#include "shell/call_and_pump.h"
#include "shell/pump_until.h"
#include "shell/web_eval.h"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using core::json;

namespace {

using testsupport::pump_until;
using testsupport::eval_js;

// The GTK shell, with every emitted event recorded on its way to the windows.
class RecordingShell : public core::Shell {
 public:
  explicit RecordingShell(std::shared_ptr<shell::GtkShell> gtk) : gtk_(std::move(gtk)) {}
  void emit(const std::string& event, const json& payload) override {
    {
      std::lock_guard l(m_);
      events_.push_back({event, payload});
    }
    gtk_->emit(event, payload);
  }
  void run_on_main(std::function<void()> fn) override { gtk_->run_on_main(std::move(fn)); }
  void exit(int code) override { gtk_->exit(code); }
  void restart() override { gtk_->restart(); }
  std::vector<testsupport::EmittedEvent> events() {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  std::shared_ptr<shell::GtkShell> gtk_;
  std::mutex m_;
  std::vector<testsupport::EmittedEvent> events_;
};

struct Idp {
  std::string code = "code-SECRET-42";
  testsupport::HttpServer server{[this](const testsupport::HttpRequest& r) { return answer(r); }};

  testsupport::HttpReply answer(const testsupport::HttpRequest& r) {
    const std::string auth = "/realms/ostrel/protocol/openid-connect/auth?";
    if (r.method == "GET" && r.target.rfind(auth, 0) == 0) {
      auto q = r.target.substr(auth.size());
      auto s = q.find("state=");
      std::string state = q.substr(s + 6, q.find('&', s) - s - 6);
      return {200,
              "<!doctype html><title>Ostrel login</title><form method=post action=\"/login?state=" + state +
                  "\"><input name=user value=ada><button>Sign in</button></form>",
              {{"Content-Type", "text/html"}}};
    }
    if (r.method == "POST" && r.target.rfind("/login?state=", 0) == 0)
      return {302, "", {{"Location", "ostrel://callback?code=" + code + "&state=" + r.target.substr(13)}}};
    if (r.method == "POST" && r.target == "/realms/ostrel/protocol/openid-connect/token")
      return {200, R"({"access_token":"acc-SECRET","token_type":"Bearer","expires_in":300,"refresh_token":"ref-SECRET"})",
              {{"Content-Type", "application/json"}}};
    return {404, "not here"};
  }
};

// The GTK shell with the sign-in commands, a keyring in memory and the identity provider at `idp`.
struct SignIn {
  testsupport::TempDir dir;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::kDefaultWorkers, 2);
  std::shared_ptr<shell::GtkShell> gtk;
  std::shared_ptr<RecordingShell> rec;
  core::AppHandle app;
  std::shared_ptr<dispatch::Dispatcher> d;
  std::shared_ptr<auth::token_store::MemoryKeyring> keyring = std::make_shared<auth::token_store::MemoryKeyring>();
  std::shared_ptr<auth::oauth::AuthSlot> slot = std::make_shared<auth::oauth::AuthSlot>();

  explicit SignIn(const std::string& idp) {
    shell::ShellOptions o;
    o.page = shell::PageBundle::from_dir(OSTREL_TEST_PAGE_DIR);
    o.single_instance = false;
    o.web_data_dir = dir.path() / "webview";
    gtk = std::make_shared<shell::GtkShell>(o);
    rec = std::make_shared<RecordingShell>(gtk);
    auto data = dir.path() / "appdata";
    app = core::App::create({rt, rec, [data] { return data; }});
    d = std::make_shared<dispatch::Dispatcher>(app);
    d->install(commands::auth::auth_commands());
    app->manage(d);
    app->manage<window::WindowSystem>(gtk);
    app->manage<auth::token_store::Keyring>(keyring);
    app->manage(slot);
    gtk->attach(app, d);
    auth::CloudConfig c;
    c.idp_production = idp;
    auth::set_cloud_config(c);
  }
  ~SignIn() { auth::set_cloud_config(std::nullopt); }

  dispatch::Reply start() { return testsupport::call_and_pump(*d, "start_auth_flow", {{"useStaging", false}}); }
};

TEST(AuthWindow, SignsInThroughTheIdentityProvidersPage) {
  Idp idp;
  SignIn s(idp.server.url());
  auto& gtk = s.gtk;
  auto& rec = s.rec;
  auto& keyring = s.keyring;
  auto& slot = s.slot;
  testsupport::LogCapture logs("auth::oauth");

  auto reply = s.start();
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_TRUE(gtk->exists("auth"));
  std::string verifier;
  {
    std::lock_guard l(slot->m);
    ASSERT_TRUE(slot->pending);
    verifier = slot->pending->pkce_verifier;
  }

  // The provider's page is rendered in the window, which is 500 x 700 on the X server.
  WebKitWebView* web = gtk->web_view("auth");
  ASSERT_TRUE(pump_until([&] { return eval_js(web, "document.title") == json("Ostrel login"); }));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(gtk->gtk_window("auth"))), std::string("Login to Ostrel"));
  XWindowAttributes a;
  ASSERT_TRUE(pump_until([&] {
    XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()),
                         GDK_WINDOW_XID(gtk_widget_get_window(gtk->gtk_window("auth"))), &a);
    return a.width == 500 && a.height == 700;
  }, 5s)) << a.width << "x" << a.height;

  // Signing in posts the form; the provider redirects to ostrel://callback.
  eval_js(web, "(document.forms[0].submit(), 1)");
  ASSERT_TRUE(pump_until([&] { return !gtk->exists("auth"); }, 20s)) << "the window did not close";

  EXPECT_TRUE(logs.contains("info [Auth] Detected callback URL"));
  EXPECT_TRUE(logs.contains("info [Auth] Navigation to: ostrel://callback"));
  // The window closes before the completion event has been delivered.
  ASSERT_TRUE(pump_until([&] { return !rec->events().empty(); }, 5s)) << "no auth-completed";
  auto events = rec->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth-completed");
  EXPECT_EQ(events[0].payload, nullptr);
  bool posted = false;
  for (const auto& r : idp.server.requests())
    if (r.target == "/realms/ostrel/protocol/openid-connect/token") {
      posted = true;
      EXPECT_NE(r.body.find("code=" + idp.code + "&code_verifier=" + verifier + "&"), std::string::npos) << r.body;
    }
  EXPECT_TRUE(posted);
  auto text = keyring->secret(auth::token_store::kService, auth::token_store::kAccount);
  ASSERT_TRUE(text);
  EXPECT_EQ(auth::token_store::parse_stored_tokens(*text).access_token, "acc-SECRET");
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find(verifier), std::string::npos) << line;
  }
}

// A sign-in page that cannot be reached (here a port where nothing listens, as when offline): the
// window does not stay on the web view's raw error but closes, and the page is told in plain words.
TEST(AuthWindow, ASignInPageThatCannotBeReachedClosesTheWindowWithAPlainMessage) {
  std::string closed;
  {
    testsupport::HttpServer gone{[](const testsupport::HttpRequest&) { return testsupport::HttpReply{404, ""}; }};
    closed = gone.url();
  }
  SignIn s(closed);
  testsupport::LogCapture logs("auth::oauth");
  auto reply = s.start();
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_TRUE(pump_until([&] { return !s.rec->events().empty(); }, 20s)) << "no event";
  auto events = s.rec->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth-error");
  EXPECT_EQ(events[0].payload, "Can't reach the Ostrel sign-in page at 127.0.0.1. Check your internet connection, then "
                               "choose Login again.");
  EXPECT_TRUE(pump_until([&] { return !s.gtk->exists("auth"); }, 5s)) << "the window stayed open";
  EXPECT_TRUE(logs.contains("warning [Auth] The sign-in page could not be loaded from 127.0.0.1: "));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("state="), std::string::npos) << line;
  // A new attempt opens the window again.
  auto again = s.start();
  EXPECT_TRUE(again.ok) << again.error;
}

// The identity provider's session cookie and storage live in the sign-in window's web view: a
// second Login in the same run finds them (one click, no password), and Logout removes them, while
// the application's own page keeps its local storage.
TEST(AuthWindow, LogoutClearsTheProvidersCookieAndStorageFromTheSignInWindow) {
  std::mutex m;
  std::vector<std::string> cookies;  // the Cookie header of each load of the login page
  testsupport::HttpServer idp{[&](const testsupport::HttpRequest& r) {
    if (r.target.rfind("/realms/ostrel/protocol/openid-connect/auth?", 0) != 0) return testsupport::HttpReply{404, ""};
    std::lock_guard l(m);
    cookies.push_back(r.header("Cookie").value_or(""));
    return testsupport::HttpReply{
        200,
        "<!doctype html><title>Ostrel login</title><script>"
        "document.title = 'seen ' + localStorage.getItem('idp');"
        "localStorage.setItem('idp', 'ada')</script>",
        {{"Content-Type", "text/html"}, {"Set-Cookie", "IDP_SESSION=ada; Path=/; Max-Age=3600"}}};
  }};
  SignIn s(idp.url());
  auto loads = [&] {
    std::lock_guard l(m);
    return cookies.size();
  };
  auto sign_in_page = [&](const std::string& title) {
    auto reply = s.start();
    ASSERT_TRUE(reply.ok) << reply.error;
    WebKitWebView* web = s.gtk->web_view("auth");
    ASSERT_TRUE(pump_until([&] { return eval_js(web, "document.title") == json(title); }, 10s))
        << eval_js(web, "document.title");
    s.gtk->destroy("auth");
  };

  window::WindowSpec main;
  main.label = "main";
  s.gtk->build(main);
  WebKitWebView* page = s.gtk->web_view("main");
  ASSERT_TRUE(pump_until([&] { return eval_js(page, "(localStorage.setItem('mine', 'kept'), 1)") == json(1); }, 10s));

  sign_in_page("seen null");
  sign_in_page("seen ada");
  ASSERT_EQ(loads(), 2u);
  EXPECT_EQ(cookies[1], "IDP_SESSION=ada");  // without a sign-out the provider's session is sent again

  const auto out = testsupport::call_and_pump(*s.d, "logout", json::object(), "main", 10s);
  ASSERT_TRUE(out.ok) << out.error;
  sign_in_page("seen null");
  ASSERT_EQ(loads(), 3u);
  EXPECT_EQ(cookies[2], "");  // the provider sees no session after the sign-out
  EXPECT_EQ(eval_js(page, "localStorage.getItem('mine')"), json("kept"));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gtk_init(&argc, &argv);
  core::init_logging();
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);  // WebKit's helper processes and the shared runtime go with the process
}
