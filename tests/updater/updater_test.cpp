// The updater over a local manifest and package server, with packages signed by minisign: what
// installs, what is refused (and then leaves the installed file alone), and version order.
#include "updater/updater.h"

#include "support/http_server.h"
#include "support/proc_status.h"
#include "updater/minisign.h"
#include "updater/version.h"
#include "updater/signing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using core::json;
using testsupport::read_all;

// Every test starts with its own folder, key pair, server and an installed file reading "old
// program", so a refusal is proved by that text still being there. Members are built in
// declaration order: key and target take their paths from dir, which must stay first.
struct UpdaterFixture : ::testing::Test {
  testsupport::TempDir dir;
  testsupport::SigningKey key{dir.path() / "keys"};
  testsupport::RouteServer server;
  fs::path target = dir.path() / "app" / "ostrel";

  UpdaterFixture() {
    fs::create_directories(target.parent_path());
    testsupport::write_all(target, "old program");
  }
  // Built afresh on each call, so a test can alter its copy without touching what later calls
  // return. A published version must be above 0.1.38 to count as an update.
  updater::Config config() {
    updater::Config c;
    c.base_url = server.url();
    c.pubkey = key.pubkey();
    c.install_path = target;
    c.current_version = "0.1.38";
    return c;
  }
  void route(const std::string& path, testsupport::HttpReply r) { server.route(path, std::move(r)); }
  // A manifest at `path` offering `version` with the package at /pkg signed by `sig`.
  void publish(const std::string& path, const std::string& version, const std::string& package, const std::string& sig) {
    // The darwin entry is a decoy with an unusable address and signature, so picking the wrong
    // platform cannot end in an install. `sig` is the plain signature text; it is encoded here,
    // not by the caller.
    json m = {{"version", version},
              {"notes", "notes of " + version},
              {"pub_date", "2025-01-15T12:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", updater::minisign::base64_encode(sig)}}},
                {"darwin-aarch64", {{"url", "https://example.invalid/x"}, {"signature", "x"}}}}}};
    route(path, {200, m.dump()});
    // All manifests share this one package route, so a later publish also replaces the package of
    // earlier ones. A test that wants another reply here must set it after publishing.
    route("/pkg", {200, package});
  }
  // Lists whatever lies beside the installed file, such as a partial download. The key folders are
  // elsewhere under dir and do not show up.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(target.parent_path()))
      if (e.path() != target) out.push_back(e.path().filename().string());
    return out;
  }
  void install(const updater::Update& u, updater::Progress p = {}) { updater::install(config(), updater::download(config(), u, p)); }
};

TEST_F(UpdaterFixture, SignedPackagesInstallInOneStepWithProgress) {
  // Each pass fills the package with a different letter, so the second cannot succeed on the file
  // left by the first. config() still reports 0.1.38, so 0.1.39 is offered again.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "ED");
    const std::string package(300000, legacy ? 'L' : 'P');
    publish("/latest.json", "0.1.39", package, key.sign(package, legacy));
    auto u = updater::check(config(), updater::manifest_url(config(), "stable"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->version, "0.1.39");
    EXPECT_EQ(u->notes, "notes of 0.1.39");
    std::optional<std::uint64_t> announced;
    std::uint64_t sum = 0;
    int finished = 0;
    updater::Progress p;
    p.started = [&](std::optional<std::uint64_t> t) { announced = t; };
    p.chunk = [&](std::uint64_t n, std::optional<std::uint64_t>) {
      // Fails if a chunk is reported after the end was announced.
      EXPECT_EQ(finished, 0);
      sum += n;
    };
    p.finished = [&] { ++finished; };
    install(*u, p);
    EXPECT_EQ(read_all(target), package);
    // A missing length fails here too, because an empty optional never equals a number.
    EXPECT_EQ(announced, package.size());
    EXPECT_EQ(sum, package.size());
    EXPECT_EQ(finished, 1);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(leftovers().empty());
  }
}

// Replaces the algorithm bytes of a signature's second line.
std::string with_algorithm(const std::string& sig, const std::string& alg) {
  // `a` is the start of the second line and `b` the newline ending it, so the text on both sides
  // is kept as it was. The line decodes to bytes that begin with the two-letter algorithm; `alg`
  // must also be two characters, or the rest would shift.
  auto a = sig.find('\n') + 1, b = sig.find('\n', a);
  auto raw = updater::minisign::base64_decode(sig.substr(a, b - a));
  raw.replace(0, 2, alg);
  return sig.substr(0, a) + updater::minisign::base64_encode(raw) + sig.substr(b);
}

TEST_F(UpdaterFixture, BadSignaturesAreRefusedAndNothingIsInstalled) {
  const std::string package = "new program";
  testsupport::SigningKey other(dir.path() / "other");
  const std::string good = key.sign(package);
  std::string forged_comment = good;
  // Both texts are 24 characters, 17 for the label and 7 for the word, so nothing else moves.
  // Searching with "release" included skips the first line, whose "untrusted comment:" also
  // contains the shorter label.
  forged_comment.replace(forged_comment.find("trusted comment: release"), 24, "trusted comment: forged!");
  // `error` is a fragment of the expected message, so each row must fail for its own reason. The
  // legacy row works because an "Ed" signature covers the raw bytes and an "ED" one their hash:
  // relabelled, it no longer verifies.
  struct Case {
    const char* name;
    std::string served;
    std::string sig;
    std::string error;
  } cases[] = {
      {"tampered package", package + "!", good, "does not match the update package"},
      {"another key", package, other.sign(package), "key id mismatch"},
      {"forged trusted comment", package, forged_comment, "trusted comment is not signed"},
      {"unknown algorithm", package, with_algorithm(good, "EX"), "unknown algorithm"},
      {"legacy bytes marked prehashed", package, with_algorithm(key.sign(package, true), "ED"), "does not match"},
      {"not a signature", package, "garbage", "not a minisign signature"},
  };
  auto package_fetches = [&] {
    const auto t = server.targets();
    return std::count(t.begin(), t.end(), "/pkg");
  };
  // The count covers the requests of earlier cases as well, so a case is judged by the difference
  // from the previous total.
  std::ptrdiff_t packages_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("/latest.json", "0.2.0", c.served, c.sig);
    auto u = updater::check(config(), updater::manifest_url(config(), "stable"));
    ASSERT_TRUE(u);
    try {
      install(*u);
      ADD_FAILURE() << "installed";
    } catch (const core::Error& e) {
      EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    }
    EXPECT_EQ(read_all(target), "old program");
    EXPECT_TRUE(leftovers().empty());
    // The signature's key id is known before the package: another key's package is never fetched.
    const auto fetched = package_fetches();
    if (c.error == "key id mismatch") {
      EXPECT_EQ(fetched, packages_before) << "fetched";
    }
    packages_before = fetched;
  }
}

TEST_F(UpdaterFixture, ManifestsAreReadByChannelAndPlatform) {
  const std::string pkg = "p";
  publish("/latest.json", "0.1.38", pkg, key.sign(pkg));
  publish("/latest-beta.json", "0.1.39-beta.1", pkg, key.sign(pkg));
  auto c = config();
  EXPECT_EQ(updater::manifest_url(c, "stable"), server.url("/latest.json"));
  // Channel names are case-sensitive: "Beta" is not "beta" and gets the stable address.
  EXPECT_EQ(updater::manifest_url(c, "Beta"), server.url("/latest.json"));
  EXPECT_FALSE(updater::check(c, updater::manifest_url(c, "stable")));  // same version: nothing newer
  // 39 against 38 decides before the suffix is looked at, so 0.1.39-beta.1 is newer than 0.1.38.
  auto beta = updater::check(c, updater::manifest_url(c, "beta"));
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->version, "0.1.39-beta.1");

  // Returning "no update" counts as a failure as well: a broken feed must raise an error, not look
  // like being up to date.
  auto fails = [&](const std::string& url, const std::string& part) {
    try {
      updater::check(c, url);
      ADD_FAILURE() << url;
    } catch (const core::Error& e) {
      EXPECT_NE(e.text().find(part), std::string::npos) << e.text();
    }
  };
  fails(server.url("/missing.json"), "status 404");
  route("/bad.json", {200, "{not json"});
  fails(server.url("/bad.json"), "Could not fetch a valid release JSON");
  // The JSON is valid and the version is higher, so only the absent platform can cause the error.
  route("/mac.json", {200, json{{"version", "9.0.0"}, {"platforms", {{"darwin-aarch64", json::object()}}}}.dump()});
  fails(server.url("/mac.json"), "the platform `linux-x86_64` was not found");
  fails("http://127.0.0.1:1/latest.json", "failed");
  fails("file:///etc/passwd", "the update address is not https: file:///etc/passwd");

  // Without a key the refusal comes as soon as the address is asked for, before any request.
  c.pubkey.clear();
  try {
    updater::manifest_url(c, "stable");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.text(), updater::kNotConfigured);
  }
}

// Peak resident memory of this process, in bytes.
std::uint64_t peak_rss() { return std::uint64_t(std::max(0L, testsupport::proc_status_kib("VmHWM"))) * 1024; }

TEST_F(UpdaterFixture, AStalledDownloadFailsByTheLowSpeedLimit) {
  const std::string package = "new program";
  publish("/latest.json", "0.2.0", package, key.sign(package));
  // Replaces the package reply set by publish. The signature stays good, so slowness is the only
  // reason left to fail.
  route("/pkg", testsupport::trickle_reply(std::chrono::seconds(5)));
  auto c = config();
  // Shortened from the default of 30 seconds to keep the test quick. The defaults are checked at
  // the end on an untouched Config, since this override would hide a change to them.
  c.low_speed.time = std::chrono::seconds(1);
  auto u = updater::check(c, updater::manifest_url(c, "stable"));
  ASSERT_TRUE(u);
  try {
    updater::install(c, updater::download(c, *u, {}));
    ADD_FAILURE() << "installed";
  } catch (const core::Error& e) {
    EXPECT_NE(e.text().find("too slow"), std::string::npos) << e.text();
  }
  EXPECT_EQ(read_all(target), "old program");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(updater::Config{}.low_speed.bytes_per_second, 1024);
  EXPECT_EQ(updater::Config{}.low_speed.time, std::chrono::seconds(30));
}

TEST_F(UpdaterFixture, AManifestOfTwoGigabytesIsRefusedWithBoundedMemory) {
  // Shared with the reply, which counts the bytes it produces; read after the refusal to see how
  // much of the 2 GiB was made.
  auto made = std::make_shared<std::atomic<std::uint64_t>>(0);
  route("/latest.json", testsupport::endless_reply(2ull << 30, false, made));
  try {
    updater::check(config(), updater::manifest_url(config(), "stable"));
    ADD_FAILURE() << "read";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.text(), "request to " + server.url("/latest.json") + " failed: the answer is larger than 4 MiB");
  }
  // The bound is far above the 4 MiB limit to allow for data already buffered on the way, yet far
  // below 2 GiB. The memory figure is the peak of the whole process, so earlier tests in the same
  // run count towards it.
  EXPECT_LT(made->load(), 256u << 20);
  EXPECT_LT(peak_rss(), 512u << 20);
}

TEST(UpdaterVersion, ComparesAsSemanticVersions) {
  // The lower version comes first. Text comparison would put 0.1.38 before 0.1.9 and beta.11
  // before beta.2; numeric parts must compare as numbers, and a number ranks below a word, as in
  // alpha.1 and alpha.beta.
  const std::pair<const char*, const char*> ordered[] = {
      {"0.1.9", "0.1.38"},          {"0.1.38", "0.2.0"},           {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},  {"v0.1.38", "0.1.39"},
  };
  for (auto [a, b] : ordered) {
    auto x = updater::Version::parse(a), y = updater::Version::parse(b);
    ASSERT_TRUE(x && y) << a << " " << b;
    // Checked both ways round, so an operator that is true for any pair would fail.
    EXPECT_TRUE(*x < *y) << a << " < " << b;
    EXPECT_FALSE(*y < *x) << b << " < " << a;
  }
  // Build metadata after "+" takes no part in the order.
  EXPECT_TRUE(updater::compare(*updater::Version::parse("1.2.3+build.7"), *updater::Version::parse("1.2.3")) == 0);
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3-01"})
    EXPECT_FALSE(updater::Version::parse(bad)) << bad;
}

TEST(UpdaterDate, RendersThePublicationTime) {
  // The offset is kept rather than converted to UTC. The hour loses its leading zero (03 becomes
  // 3), and the fraction its trailing zeros (.250 becomes .25) but keeps at least one digit (.0).
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-15T12:00:00Z", "2025-01-15 12:00:00.0 +00:00:00"},
      {"2025-01-05T03:04:05.250+02:00", "2025-01-05 3:04:05.25 +02:00:00"},
      {"2025-12-31t23:59:59.123456789-05:30", "2025-12-31 23:59:59.123456789 -05:30:00"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(updater::render_date(in), out) << in;
  EXPECT_FALSE(updater::render_date("yesterday"));
  // A time without an offset is refused.
  EXPECT_FALSE(updater::render_date("2025-01-15T12:00:00"));
}

}  // namespace

// A hostile or hijacked feed: plain http (except from this machine), a redirect off to plain http
// and a package past the size limit are all refused, and the installed program stays.
TEST_F(UpdaterFixture, AFeedCannotDowngradeTheTransportOrOverfillTheDisk) {
  // 102400 bytes: over the 65536 cap set further down but under the default one, so the earlier
  // blocks can fail only for their transport.
  const std::string package(100 * 1024, 'P');
  const std::string sig = key.sign(package);
  // The try spans check, download and install, so `needle` is what shows which rule refused. A
  // failed ASSERT_TRUE leaves only this lambda; the blocks after it still run.
  auto expect_refused = [&](const updater::Config& c, const std::string& needle) {
    try {
      auto u = updater::check(c, updater::manifest_url(c, "stable"));
      ASSERT_TRUE(u);
      updater::install(c, updater::download(c, *u, {}));
      ADD_FAILURE() << "installed";
    } catch (const core::Error& e) {
      EXPECT_NE(e.text().find(needle), std::string::npos) << e.text();
    }
    EXPECT_EQ(read_all(target), "old program");
    EXPECT_TRUE(leftovers().empty());
  };
  {
    SCOPED_TRACE("a plain http feed");
    auto c = config();
    c.base_url = "http://updates.example.com";
    expect_refused(c, "the update address is not https: http://updates.example.com/latest.json");
  }
  // 192.0.2.1 is an address for documentation: nothing answers there, so only a refusal before
  // connecting ends these quickly.
  const std::string elsewhere = "http://192.0.2.1/pkg";
  // Written out by hand because publish points the package at the local server.
  const json manifest = {{"version", "0.2.0"},
                         {"platforms", {{"linux-x86_64", {{"url", elsewhere}, {"signature", updater::minisign::base64_encode(sig)}}}}}};
  {
    SCOPED_TRACE("a package over plain http");
    route("/latest.json", {200, manifest.dump()});
    expect_refused(config(), "the update address is not https: " + elsewhere);
  }
  {
    SCOPED_TRACE("a manifest redirected to plain http");
    route("/latest.json", {302, "", {{"Location", "http://192.0.2.1/latest.json"}}});
    expect_refused(config(), "refused the redirect to http://192.0.2.1/latest.json");
  }
  {
    SCOPED_TRACE("a package redirected to plain http");
    publish("/latest.json", "0.2.0", package, sig);
    // Must follow publish, which sets this route itself.
    route("/pkg", {302, "", {{"Location", elsewhere}}});
    expect_refused(config(), "refused the redirect to " + elsewhere);
  }

  auto c = config();
  c.max_package_bytes = 64 * 1024;
  const std::string too_large = "the update package is larger than 65536 bytes";
  {
    SCOPED_TRACE("an announced length past the limit");
    publish("/latest.json", "0.2.0", package, sig);
    expect_refused(c, too_large);
  }
  {
    SCOPED_TRACE("no announced length");
    testsupport::HttpReply r{200, package};
    // With no length to reject up front, the limit has to be applied to the bytes received. The
    // manifest is still the one published in the block before.
    r.no_length = true;
    route("/pkg", r);
    expect_refused(c, too_large);
  }
  {
    SCOPED_TRACE("an endless package: stopped while it streams");
    auto made = std::make_shared<std::atomic<std::uint64_t>>(0);
    route("/pkg", testsupport::endless_reply(2ull << 30, false, made));
    expect_refused(c, too_large);
    // 64 MiB is 1024 times the cap, which leaves room for buffering, but only a thirty-second of
    // the 2 GiB on offer.
    EXPECT_LT(made->load(), 64u << 20);
  }
  EXPECT_GE(updater::Config{}.max_package_bytes, 256u << 20);
}
