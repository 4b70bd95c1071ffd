// The update commands and the shell's updater plug-in operations through the dispatcher, with a
// local manifest server, minisign-signed packages and the settings store in the app data folder.
#include "commands/updater/updater_commands.h"

#include "support/commands.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "updater/signing.h"
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using core::json;
using testsupport::read_all;

// Members are built in the order written and later ones use earlier ones: the dispatcher needs the
// app, and key and target lie in the app's temporary folder. The installed version is 0.1.38, so
// 0.1.39 counts as an update and 0.1.38 does not.
struct UpdateCommands : ::testing::Test, testsupport::CommandCalls<UpdateCommands> {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  testsupport::SigningKey key{t.dir.path() / "keys"};
  testsupport::RouteServer server;
  fs::path target = t.dir.path() / "install" / "ostrel";
  // The app is given this same object, so a test that changes base_url or pubkey halfway changes
  // what the next command sees.
  std::shared_ptr<updater::Config> config = std::make_shared<updater::Config>();

  // The installed program is a plain file holding "old"; a test reads it back to learn whether an
  // install replaced it, and with which package.
  UpdateCommands() {
    d.install(commands::updater::updater_commands());
    fs::create_directories(target.parent_path());
    testsupport::write_all(target, "old");
    config->base_url = server.url("/bucket");
    config->pubkey = key.pubkey();
    config->install_path = target;
    config->current_version = "0.1.38";
    t.app->manage(config);
  }
  void route(const std::string& path, testsupport::HttpReply r) { server.route(path, std::move(r)); }
  // Serves a manifest under /bucket and, if a package is given, its bytes under /pkg, signed with
  // the key whose public half is in the config. For "/latest.json" that is /bucket/latest.json and
  // /pkg/latest.json. Without a package the manifest has no platforms entry: enough for reading
  // notes, but it names nothing to download. Publishing a name again replaces what was served.
  void publish(const std::string& manifest, json fields, const std::string& package = "") {
    if (!package.empty()) {
      const std::string pkg_path = "/pkg" + manifest;
      route(pkg_path, {200, package});
      fields["platforms"] = {{"linux-x86_64",
                              {{"url", server.url(pkg_path)},
                               {"signature", updater::minisign::base64_encode(key.sign(package))}}}};
    }
    route("/bucket" + manifest, {200, fields.dump()});
  }
  // Runs a plug-in operation directly, not through the dispatcher, and blocks until its task ends.
  // A failure therefore arrives as a thrown core::Error rather than as a reply with an error text;
  // an unknown operation name throws std::logic_error.
  json plugin(const std::string& op, json args = json::object()) {
    for (auto& o : commands::updater::plugin_operations())
      if (o.name == op) return t.rt->block_on(o.run(t.app, std::move(args)));
    throw std::logic_error("no operation " + op);
  }
};

TEST_F(UpdateCommands, TheChannelIsStoredOnlyWhenValid) {
  EXPECT_EQ(ok("get_update_channel"), "stable");
  // The match is exact: neither another case nor a leading space is forgiven, and a refused value
  // leaves the stored channel as it was.
  for (const char* bad : {"Beta", " beta", "nightly"})
    EXPECT_EQ(call("set_update_channel", {{"channel", bad}}).error, "Invalid channel. Must be 'stable' or 'beta'");
  EXPECT_EQ(ok("get_update_channel"), "stable");
  EXPECT_EQ(ok("set_update_channel", {{"channel", "beta"}}), nullptr);
  EXPECT_EQ(ok("get_update_channel"), "beta");
  // Reads the file itself, so a value held only in memory would not pass.
  EXPECT_EQ(json::parse(read_all(t.app_data() / "settings.json"))["update_channel"], "beta");
}

TEST_F(UpdateCommands, CheckAnswersFromTheChannelsManifest) {
  publish("/latest.json", {{"version", "0.1.40"}, {"notes", "stable notes"}, {"pub_date", "2025-01-15T12:00:00Z"}}, "s");
  publish("/latest-beta.json", {{"version", "v0.2.0-beta.1"}}, "b");
  EXPECT_EQ(ok("check_for_update"),
            (json{{"available", true}, {"version", "0.1.40"}, {"notes", "stable notes"}, {"date", "2025-01-15 12:00:00.0 +00:00:00"}}));
  ok("set_update_channel", {{"channel", "beta"}});
  // The leading v is kept in the answer and does not hinder the comparison with 0.1.38. Fields the
  // manifest lacks come back as null instead of being left out.
  EXPECT_EQ(ok("check_for_update"), (json{{"available", true}, {"version", "v0.2.0-beta.1"}, {"notes", nullptr}, {"date", nullptr}}));
  // The complete list of requests: a check reads the manifest of the stored channel alone and does
  // not fetch the package.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/bucket/latest.json", "/bucket/latest-beta.json"}));

  // An equal version is no update, and then the manifest's notes are withheld too.
  publish("/latest-beta.json", {{"version", "0.1.38"}, {"notes", "same"}}, "b");
  EXPECT_EQ(ok("check_for_update"), (json{{"available", false}, {"version", nullptr}, {"notes", nullptr}, {"date", nullptr}}));
  EXPECT_EQ(call("download_and_install_update").error, "No update available");
  EXPECT_EQ(read_all(target), "old");

  config->base_url = "http://127.0.0.1:1";
  EXPECT_NE(call("check_for_update").error.find("failed"), std::string::npos);
  config->pubkey.clear();
  // The address is still the unreachable one, so the missing key is reported ahead of any network
  // failure.
  EXPECT_EQ(call("check_for_update").error, updater::kNotConfigured);
}

TEST_F(UpdateCommands, InstallTakesThePackageOfTheCheckedChannel) {
  publish("/latest.json", {{"version", "0.1.39"}}, "stable package");
  publish("/latest-beta.json", {{"version", "0.1.40-beta.1"}}, "beta package");
  ok("set_update_channel", {{"channel", "beta"}});
  testsupport::LogCapture logs("commands::updater");
  EXPECT_EQ(ok("download_and_install_update"), nullptr);
  EXPECT_EQ(read_all(target), "beta package");
  EXPECT_TRUE(logs.contains("info Downloading update from beta channel: " + server.url("/bucket/latest-beta.json")));
  // "beta package" is 12 bytes and comes in one chunk, hence 12 for both numbers.
  EXPECT_TRUE(logs.contains("debug Download progress: chunk=12, total=12"));
  EXPECT_TRUE(logs.contains("info Download finished, starting installation..."));
  EXPECT_TRUE(logs.contains("info Update installed successfully"));
}

TEST_F(UpdateCommands, ThePluginInstallsWhatItsCheckFound) {
  publish("/latest.json", {{"version", "0.1.39"}}, "stable package");
  publish("/latest-beta.json", {{"version", "0.1.40-beta.1"}, {"notes", "beta notes"}}, "beta package");
  ok("set_update_channel", {{"channel", "beta"}});
  auto found = plugin("check");
  ASSERT_TRUE(found.is_object()) << found;
  EXPECT_EQ(found["version"], "0.1.40-beta.1");
  EXPECT_EQ(found["body"], "beta notes");
  EXPECT_EQ(found["currentVersion"], "0.1.38");
  // The manifest changes after the check: the install still takes the checked package.
  route("/bucket/latest-beta.json", {200, json{{"version", "0.1.41-beta.1"}}.dump()});
  // The rid from the check stands for the update found then. The manifest now served has no
  // platforms entry, so an install that read it again would find no package.
  EXPECT_EQ(plugin("download_and_install", {{"rid", found["rid"]}}), nullptr);
  EXPECT_EQ(read_all(target), "beta package");
  std::vector<std::string> seen;
  for (auto& e : t.shell->events())
    if (e.name == "updater-download") seen.push_back(e.payload["event"].get<std::string>());
  // The lower bound leaves room for a body that arrives in several chunks.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "Started");
  EXPECT_EQ(seen.back(), "Finished");
  // The front of the shell's whole event list, not of the filtered one: the download's start must
  // be the first event of the test.
  EXPECT_EQ(t.shell->events().front().payload["data"]["contentLength"], 12);
  EXPECT_THROW(plugin("install", {{"rid", found["rid"]}}), core::Error);  // used up

  publish("/latest.json", {{"version", "0.1.38"}}, "same");
  ok("set_update_channel", {{"channel", "stable"}});
  EXPECT_EQ(plugin("check"), nullptr);
}

TEST_F(UpdateCommands, ReleaseNotesAreThoseOfTheVersionAsked) {
  testsupport::LogCapture logs("commands::updater");
  publish("/latest.json", {{"version", "0.1.39"}, {"notes", "stable 39"}});
  publish("/latest-beta.json", {{"version", "0.1.40-beta.1"}, {"notes", "beta 40"}});
  // A leading v in the asked version is ignored when it is compared with the manifest's.
  EXPECT_EQ(ok("fetch_release_notes", {{"version", "v0.1.39"}}), "stable 39");
  EXPECT_EQ(ok("fetch_release_notes", {{"version", "0.1.39"}}), "stable 39");
  EXPECT_TRUE(logs.contains("info Found release notes for 0.1.39"));
  // Both questions so far were answered by the stable manifest, so the beta one must not have been
  // requested.
  for (auto& target : server.targets()) EXPECT_EQ(target, "/bucket/latest.json");
  // Another version's notes are never answered as these: the beta manifest holds them.
  EXPECT_EQ(ok("fetch_release_notes", {{"version", "0.1.40-beta.1"}}), "beta 40");
  EXPECT_EQ(ok("fetch_release_notes", {{"version", "0.1.41"}}), nullptr);

  // An unreadable stable manifest does not end the search; the beta one is still tried.
  route("/bucket/latest.json", {200, "not json"});
  EXPECT_EQ(ok("fetch_release_notes", {{"version", "0.1.40-beta.1"}}), "beta 40");

  config->base_url = "http://127.0.0.1:1";
  EXPECT_EQ(ok("fetch_release_notes", {{"version", "1.0.0"}}), nullptr);
  int warns = 0;
  // The prefix stops at /latest so that it fits both latest.json and latest-beta.json; each
  // matching line adds 1, which makes 2.
  for (auto& l : logs.lines()) warns += l.rfind("warning Failed to fetch from http://127.0.0.1:1/latest", 0) == 0;
  EXPECT_EQ(warns, 2);
  EXPECT_TRUE(logs.contains("warning No release notes found for version 1.0.0"));
}

TEST_F(UpdateCommands, NoPasswordReachesALogLineOrAFailureText) {
  testsupport::LogCapture command_logs("commands::updater");
  testsupport::LogCapture updater_logs("updater");
  auto with_password = [](std::string url) { return url.insert(url.find("://") + 3, "user:PASS@"); };
  std::vector<std::string> failures;
  // Collects the error texts in call order, which the index into failures below relies on.
  auto fails = [&](const std::string& command) {
    auto r = call(command);
    EXPECT_FALSE(r.ok) << command;
    failures.push_back(r.error);
  };
  config->base_url = with_password(server.url("/bucket"));
  fails("check_for_update");  // no manifest there: a status failure
  route("/bucket/latest.json",
        {200, json{{"version", "0.2.0"},
                   {"platforms",
                    {{"linux-x86_64",
                      {{"url", with_password("http://127.0.0.1:1/pkg")},
                       {"signature", updater::minisign::base64_encode(key.sign("p"))}}}}}}
                  .dump()});
  fails("download_and_install_update");  // the package's server is unreachable
  config->base_url = with_password("http://127.0.0.1:1/bucket");
  fails("check_for_update");
  EXPECT_EQ(ok("fetch_release_notes", {{"version", "1.0.0"}}), nullptr);

  // Addresses are still logged, just without the login, so the log keeps telling which server was
  // asked.
  EXPECT_TRUE(command_logs.contains("info Checking for updates on stable channel: http://127.0.0.1:1/bucket/latest.json"));
  EXPECT_TRUE(command_logs.contains("warning Failed to fetch from http://127.0.0.1:1/bucket/latest.json: request to "
                                    "http://127.0.0.1:1/bucket/latest.json failed: "));
  EXPECT_NE(failures[1].find("request to http://127.0.0.1:1/pkg failed: "), std::string::npos) << failures[1];
  for (const auto& f : failures) EXPECT_EQ(f.find("PASS"), std::string::npos) << f;
  for (const auto* logs : {&command_logs, &updater_logs})
    for (const auto& l : logs->lines()) EXPECT_EQ(l.find("PASS"), std::string::npos) << l;
}

}  // namespace
