// A pasted access token saved from a real page (WebKitGTK under Xvfb) into a gnome-keyring that has
// no keyring yet: gnome-keyring asks for the new keyring's password through its prompter, here
// gcr's mock prompter on the private session bus (tests/auth/mock_prompter.c), which answers after
// a delay as a user would.
// The first prompt is dismissed, the second answered; the windows stay live while a prompt is up,
// each call gets its answer, and the token ends up in the keyring.
#include "auth/token_store/token_store.h"
#include "commands/auth/auth_commands.h"
#include "core/log.h"
#include "secret_tool.h"
#include "support/test_app.h"
#include "shell/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/pump_until.h"
#include "shell/web_eval.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace std::chrono_literals;
using core::json;

namespace {

using testsupport::eval_js;
using testsupport::pump_until;

// How long the mock prompter takes to answer: well past the moment WebKit drops the context that
// a call's value came in.
constexpr unsigned kPromptMs = 2500;

// A gnome-keyring in a fresh home (no keyring, so no "login" collection) that asks the mock
// prompter, both run by the helper program, which takes its commands on a pipe.
struct Keyring {
  testsupport::TempDir home;
  GPid pid = 0;
  FILE* to = nullptr;
  FILE* from = nullptr;

  Keyring() {
    const auto h = home.path().string();
    for (auto [k, v] : {std::pair{"HOME", h}, {"XDG_DATA_HOME", h + "/data"}, {"XDG_CONFIG_HOME", h + "/config"},
                        {"XDG_RUNTIME_DIR", h + "/run"}})
      g_setenv(k, v.c_str(), TRUE);
    g_mkdir_with_parents((h + "/run").c_str(), 0700);
    gchar* argv[] = {const_cast<gchar*>(OSTREL_MOCK_PROMPTER), nullptr};
    int in = -1, out = -1;
    GError* err = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &in, &out, nullptr,
                                  &err)) {
      ADD_FAILURE() << "the prompter: " << (err ? err->message : "?");
      g_clear_error(&err);
      return;
    }
    to = fdopen(in, "w");
    from = fdopen(out, "r");
  }
  ~Keyring() {
    if (to) fclose(to);  // the helper ends the daemon and itself
    if (from) fclose(from);
  }
  std::string line() {
    char buf[256] = {};
    if (!from || !fgets(buf, sizeof buf, from)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Sends a command and returns the helper's answer.
  std::string tell(const std::string& cmd) {
    if (!to) return "";
    std::fprintf(to, "%s\n", cmd.c_str());
    std::fflush(to);
    return line();
  }
};

TEST(KeyringPrompt, ATokenSavedWhileTheNewKeyringPromptIsDismissedAndThenAnswered) {
  Keyring keyring;
  ASSERT_EQ(keyring.line(), "ready") << "no Secret Service on the session bus";
  testsupport::TempDir dir;
  auto rt = std::make_shared<runtime::Runtime>(runtime::kDefaultWorkers, 2);
  shell::ShellOptions o;
  o.page = shell::PageBundle::from_dir(OSTREL_TEST_PAGE_DIR);
  o.single_instance = false;
  o.web_data_dir = dir.path() / "webview";
  auto gtk = std::make_shared<shell::GtkShell>(o);
  auto data = dir.path() / "appdata";
  auto app = core::App::create({rt, gtk, [data] { return data; }});
  auto d = std::make_shared<dispatch::Dispatcher>(app);
  d->install(commands::auth::auth_commands());
  d->install({dispatch::Command::sync("test_command", [](const dispatch::Args&) -> dispatch::SyncBody {
    return [] { return json("Test successful!"); };
  })});
  app->manage(d);
  app->manage<window::WindowSystem>(gtk);
  gtk->attach(app, d);
  window::WindowSpec spec;
  spec.label = "main";
  spec.title = "Recorder";
  spec.width = 400;
  spec.height = 300;
  gtk->build(spec);
  WebKitWebView* web = gtk->web_view("main");
  ASSERT_TRUE(pump_until([&] { return eval_js(web, "window.__result") == json("Test successful!"); }, 20s));

  // Saves a token from the page; meanwhile another call of the page is answered, and the time it
  // took is recorded, as is the save's outcome. A third call comes after WebKit has dropped the
  // context the save's value came in, so the save's late answer meets a newer one.
  auto save = [&](const std::string& token) {
    eval_js(web, "(window.__saved = undefined, window.__during = undefined, window.__savedFirst = undefined,"
                 " window.ostrel.invoke('save_access_token_directly', {accessToken: '" + token + "'})"
                 "  .then(() => 'ok', (e) => 'error: ' + e.message)"
                 "  .then((r) => { window.__saved = r; window.__savedFirst = window.__during === undefined; }),"
                 " window.__t0 = performance.now(),"
                 " setTimeout(() => window.ostrel.invoke('test_command', {})"
                 "   .then(() => { window.__during = performance.now() - window.__t0; }), 300),"
                 " setTimeout(() => window.ostrel.invoke('test_command', {}), 1500), 1)");
    EXPECT_TRUE(pump_until([&] { return eval_js(web, "window.__saved !== undefined") == json(true); }, 30s));
    return eval_js(web, "window.__saved");
  };
  ASSERT_EQ(keyring.tell("delay " + std::to_string(kPromptMs)), "ok");

  // Dismissed: the save fails with the keyring's reason, and nothing is stored.
  ASSERT_EQ(keyring.tell("cancel"), "ok");
  auto first = save("first-token");
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(first.get<std::string>().rfind("error: Failed to save to keyring: ", 0), 0u) << first;
  EXPECT_EQ(testsupport::stored_item(), "");
  EXPECT_EQ(keyring.tell("expecting"), "0") << "no prompt was shown";
  // The page's other call was answered while the prompt was up, not after it.
  EXPECT_EQ(eval_js(web, "window.__savedFirst"), json(false));
  EXPECT_LT(eval_js(web, "window.__during").get<double>(), kPromptMs - 500);

  // Answered with a password for the new keyring: the token is stored there.
  ASSERT_EQ(keyring.tell("password keyring-password"), "ok");
  EXPECT_EQ(save("second-token"), "ok");
  EXPECT_EQ(keyring.tell("expecting"), "0") << "no prompt was shown";
  EXPECT_EQ(eval_js(web, "window.__savedFirst"), json(false));
  auto stored = testsupport::stored_item();
  EXPECT_EQ(auth::token_store::parse_stored_tokens(stored).access_token, "second-token") << stored;

  // The page and the program go on: later calls are answered after both late answers.
  pump_until([] { return false; }, 1500ms);
  eval_js(web, "(window.__result = undefined, window.ostrel.invoke('test_command', {}).then((v) => window.__result = v), 1)");
  EXPECT_TRUE(pump_until([&] { return eval_js(web, "window.__result") == json("Test successful!"); }, 10s));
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
