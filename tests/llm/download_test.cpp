/*
 * Runs model downloads against a local HTTP server and checks the reply, the progress events and
 * what is left in the model folder. OSTREL_MODELS_BASE_URL points the downloader at that server,
 * so it must be set before the download command is called and cleared afterwards. A download
 * gathers in a ".downloading" file, and the final name may appear only after a complete answer
 * that is a GGUF file. The last test passes a model straight to the manager, which lets it use a
 * file outside the catalogue.
 */
#include "fixture.h"
#include "llm/models.h"
#include "support/http_server.h"
#include "support/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace llm_test;
using ::testing::HasSubstr;

namespace {

// 4 + 996 = 1000 bytes, which is where the totals of 1000 in the checks come from. The leading
// GGUF is what makes it pass as a model.
const std::string kBody = "GGUF" + std::string(996, 'w');

// The model host: each catalogue file answers in its own way.
struct Host {
  Host()
      : server([](const testsupport::HttpRequest& r) {
          const std::string& p = r.target;
          // Only the end of the path is compared, so this branch also answers the /elsewhere/
          // address that the redirect below leads to.
          if (p.ends_with("/Llama-3.2-1B-Instruct-Q8_0.gguf")) return testsupport::HttpReply(200, kBody);
          if (p.ends_with("/tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf")) {
            testsupport::HttpReply no_length(200, kBody);
            no_length.no_length = true;
            return no_length;
          }
          if (p.ends_with("/Llama-3.2-3B-Instruct-Q8_0.gguf")) {
            testsupport::HttpReply cut(200, kBody);
            // The full length of 1000 is still announced, but the body stops after 400 bytes.
            cut.cut_after = 400;
            return cut;
          }
          if (p.ends_with("/Mistral-7B-Instruct-v0.3-Q4_K_M.gguf"))
            return testsupport::HttpReply(302, "", {{"Location", "/elsewhere/Llama-3.2-1B-Instruct-Q8_0.gguf"}});
          if (p.ends_with("/Llama-3.2-3B-Instruct-Q4_K_M.gguf")) return testsupport::HttpReply(404, "Not Found");
          return testsupport::HttpReply(200, "<html>not a model</html>");
        }) {
    // The server member is already running when the constructor body starts, so its address is
    // known here.
    setenv("OSTREL_MODELS_BASE_URL", server.url().c_str(), 1);
  }
  // The variable is process-wide; left set, it would send later tests to a server that has gone.
  // This body runs before the server member is destroyed.
  ~Host() { unsetenv("OSTREL_MODELS_BASE_URL"); }
  testsupport::HttpServer server;
};

}  // namespace

TEST(LlmDownload, FullAnswerStoresTheFileAndReportsEveryPiece) {
  Host host;
  Fixture f;
  auto r = f.call("download_llm_model", {{"fileName", "Llama-3.2-1B-Instruct-Q8_0.gguf"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(read(f.llm_dir() / "Llama-3.2-1B-Instruct-Q8_0.gguf"), kBody);
  EXPECT_FALSE(fs::exists(f.llm_dir() / "Llama-3.2-1B-Instruct-Q8_0.gguf.downloading"));
  auto ev = f.events("llm-download-progress");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().dump(), R"({"downloaded":1000,"model":"Llama-3.2-1B-Instruct-Q8_0.gguf","percent":100,"total":1000})");
  // Each event must report more bytes than the one before. How many events there are is left open,
  // since it depends on how the data arrives.
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_GT(ev[i]["downloaded"], ev[i - 1]["downloaded"]);
  EXPECT_EQ(host.server.requests().size(), 1u);
  EXPECT_EQ(host.server.requests()[0].target,
            "/bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q8_0.gguf");
}

TEST(LlmDownload, NoLengthAndRedirect) {
  Host host;
  Fixture f;
  auto r = f.call("download_llm_model", {{"fileName", "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf"}});
  ASSERT_TRUE(r.ok) << r.error;
  auto ev = f.events("llm-download-progress");
  ASSERT_FALSE(ev.empty());
  for (auto& e : ev) {
    // Without an announced length there is no total to divide by, so both total and percent stay 0
    // even at the end.
    EXPECT_EQ(e["total"], 0);
    EXPECT_EQ(e["percent"], 0);
  }
  EXPECT_EQ(read(f.llm_dir() / "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf"), kBody);

  r = f.call("download_llm_model", {{"fileName", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The file keeps the name that was asked for, not the one in the redirect's address.
  EXPECT_EQ(read(f.llm_dir() / "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf"), kBody);
  EXPECT_EQ(host.server.requests().back().target, "/elsewhere/Llama-3.2-1B-Instruct-Q8_0.gguf");
}

TEST(LlmDownload, FailedAnswersInstallNothing) {
  Host host;
  Fixture f;
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"Llama-3.2-3B-Instruct-Q8_0.gguf", "Download incomplete: got 400 bytes, expected 1000 bytes"},
      {"Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Download failed: HTTP status 404"},
  };
  for (const auto& c : cases) {
    auto r = f.call("download_llm_model", {{"fileName", c.file}});
    EXPECT_FALSE(r.ok) << c.file;
    EXPECT_EQ(r.error, c.error);
  }
  // An empty folder also rules out a leftover ".downloading" file from the cut answer.
  EXPECT_TRUE(fs::is_empty(f.llm_dir()));
  auto listed = f.call("get_available_llm_models").value;
  for (auto& m : listed) EXPECT_EQ(m["installed"], false);

  // Names must match the catalogue exactly: different case, a path in front and an empty name are
  // all unknown. The empty one gives "Model  not found", with two spaces.
  for (const char* unknown : {"llama-3.2-1b-instruct-q8_0.gguf", "../Llama-3.2-1B-Instruct-Q8_0.gguf", ""}) {
    auto r = f.call("download_llm_model", {{"fileName", unknown}});
    EXPECT_EQ(r.error, "Model " + std::string(unknown) + " not found");
  }
}

// A model folder made read-only mid-download: the failure names the file that could not be
// written and the partial file keeps none of its bytes.
TEST(LlmDownload, AFolderMadeReadOnlyMidDownloadNamesTheFileAndKeepsNoPartialModel) {
  // The read-only mount must stay inside a namespace of this process, so the test is skipped where
  // it cannot have one.
  if (!testsupport::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here";
  Fixture f;
  fs::create_directories(f.llm_dir());
  // 4 + 262144 bytes, sent in pieces of 16384, so the answer is long enough for the folder to
  // change while it is under way.
  const std::string body = "GGUF" + std::string(256 << 10, 'w');
  testsupport::HttpServer host([&](const testsupport::HttpRequest&) {
    return testsupport::pieces_reply(body, 16384, [&] { EXPECT_TRUE(testsupport::make_read_only(f.llm_dir())); });
  });
  setenv("OSTREL_MODELS_BASE_URL", host.url().c_str(), 1);
  // From here on the checks are EXPECT, not ASSERT, so a failed one still reaches the cleanup of
  // the variable and the mount.
  auto r = f.call("download_llm_model", {{"fileName", "Llama-3.2-1B-Instruct-Q8_0.gguf"}});
  unsetenv("OSTREL_MODELS_BASE_URL");
  EXPECT_EQ(r.error, "Cannot save the model as " + (f.llm_dir() / "Llama-3.2-1B-Instruct-Q8_0.gguf").string() +
                         ": Read-only file system");
  // A name cannot be removed from a read-only folder, so the partial file is expected to remain,
  // but emptied.
  EXPECT_EQ(fs::file_size(f.llm_dir() / "Llama-3.2-1B-Instruct-Q8_0.gguf.downloading"), 0u);
  EXPECT_FALSE(fs::exists(f.llm_dir() / "Llama-3.2-1B-Instruct-Q8_0.gguf"));
  ::umount2(f.llm_dir().c_str(), MNT_DETACH);
}

TEST(LlmDownload, AFileAboveNinetyPercentIsKeptOneAtOrBelowIsFetchedAgain) {
  Host host;
  Fixture f;
  const auto model = f.llm_dir() / "Llama-3.2-1B-Instruct-Q8_0.gguf";
  const std::uint64_t threshold = 1245708288;  // 1320 MiB × 9 ÷ 10
  fs::create_directories(f.llm_dir());
  write(model, "");
  // Growing the file this way sets its length without writing over a gigabyte. Its content is only
  // zeros, so the size alone decides that it is kept.
  fs::resize_file(model, threshold + 1);
  auto r = f.call("download_llm_model", {{"fileName", "Llama-3.2-1B-Instruct-Q8_0.gguf"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(host.server.requests().empty());
  EXPECT_TRUE(f.events("llm-download-progress").empty());
  EXPECT_EQ(fs::file_size(model), threshold + 1);

  // Exactly at the threshold counts as too small: the model is fetched and the 1000 bytes of the
  // answer replace the large file.
  fs::resize_file(model, threshold);
  r = f.call("download_llm_model", {{"fileName", "Llama-3.2-1B-Instruct-Q8_0.gguf"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The first call made no request, so this one is the only one.
  EXPECT_EQ(host.server.requests().size(), 1u);
  EXPECT_EQ(read(model), kBody);
}

TEST(LlmDownload, AnAnswerThatIsNotAModelIsRefused) {
  Host host;
  Fixture f;
  // The host answers this path with a web page.
  llm::models::LLMModel page{"x", "page.gguf", host.server.url("/page.gguf"), "", "", 1, 0};
  auto mm = llm::models::LLMModelManager::create(f.t.app);
  try {
    mm.download_model(page, {});
    ADD_FAILURE() << "a web page was installed";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Downloaded file is not a GGUF model");
  }
  // The bytes did arrive with status 200, yet neither the final nor the partial file may stay.
  EXPECT_TRUE(fs::is_empty(f.llm_dir()));
}
