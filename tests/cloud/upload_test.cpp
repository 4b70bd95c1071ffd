// `upload_recording` end to end: a generated WAV converted by the real ffmpeg, the workspace API's
// GraphQL client against a local stand-in, and a storage stand-in that records the parts.
#include "cloud/upload.h"
#include "commands/upload/upload_commands.h"

#include "auth/cloud_fixture.h"
#include "core/paths.h"
#include "support/commands.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using core::json;
namespace up = cloud;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Upload : authtest::CloudFixture {
  // Storage: PUT /part/<i>; per-part behaviour set by the test.
  std::mutex m;
  std::map<int, std::string> bodies;
  std::map<int, testsupport::HttpReply> special;
  std::atomic<int> in_flight{0}, most{0};
  std::vector<int> finished;
  // While `hold` is set, parts wait in the storage stand-in (`arrived` counts them).
  std::mutex hold_m;
  std::condition_variable hold_cv;
  bool hold = false;
  std::atomic<int> arrived{0};
  void release() {
    std::lock_guard l(hold_m);
    hold = false;
    hold_cv.notify_all();
  }
  testsupport::HttpServer storage{[this](const testsupport::HttpRequest& r) {
    ++arrived;
    {
      std::unique_lock l(hold_m);
      hold_cv.wait(l, [this] { return !hold; });
    }
    const int i = std::stoi(r.target.substr(r.target.rfind('/') + 1, r.target.find('?') - r.target.rfind('/') - 1));
    const int now = ++in_flight;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Later parts finish first, so results arrive out of order.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * (8 - std::min(i, 8))));
    --in_flight;
    std::lock_guard l(m);
    bodies[i] = r.body;
    finished.push_back(i);
    if (auto it = special.find(i); it != special.end()) return it->second;
    return testsupport::HttpReply(200, "", {{"ETag", "\"etag-" + std::to_string(i) + "\""}});
  }};
  // The workspace API: create answers the plan below, complete records its ETags.
  int parts = 0;
  std::int64_t chunk = 0;
  bool complete_ok = true;
  std::optional<json> completed;
  testsupport::HttpServer api{[this](const testsupport::HttpRequest& r) {
    auto body = json::parse(r.body)[0];
    if (body["operationName"] == "V3VideoUploadProvider_CompleteUploadMutation") {
      completed = body["variables"];
      return testsupport::HttpReply(200, json::array({{{"data", {{"call_complete_upload", {{"ok", complete_ok}}}}}}}).dump());
    }
    json urls = json::array();
    for (int i = 0; i < parts; ++i) urls.push_back(storage.url("/part/" + std::to_string(i) + "?X-Amz-Signature=SIG"));
    json plan = {{"upload_id", "up-1"}, {"call_id", 42}, {"upload_part_urls", urls}, {"chunk_size", chunk}};
    return testsupport::HttpReply(200, json::array({{{"data", {{"call_create_upload", plan}}}}}).dump());
  }};
  fs::path folder = t.app_data() / "recordings" / "rec-1";
  fs::path wav = folder / "mixed_audio.wav";

  Upload() {
    use_server(api);
    store("token", std::nullopt, 3600);
    d.install(commands::upload::upload_commands(up::graphql_api()));
    fs::create_directories(folder);
    const std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=3 -ar 48000 '" +
                            wav.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~Upload() { release(); }
  static json upload_args(const fs::path& file, std::optional<std::string> title) {
    json args = {{"filePath", file.string()}, {"workspaceId", "7"}, {"useStaging", false}};
    if (title) args["title"] = *title;
    return args;
  }
  dispatch::Reply upload(std::optional<std::string> title = "Weekly: sync/plan", std::string path = "") {
    return call("upload_recording", upload_args(path.empty() ? wav : fs::path(path), title));
  }
  int created_uploads() {
    int n = 0;
    for (auto& r : api.requests())
      n += json::parse(r.body)[0]["operationName"] != "V3VideoUploadProvider_CompleteUploadMutation";
    return n;
  }
  // Files of the folder that are neither the recording's nor the upload's.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().extension() != ".wav" && e.path().extension() != ".m4a") out.push_back(e.path().filename().string());
    return out;
  }
  // Plans `n` parts over the M4A that the first conversion writes.
  std::string plan_parts(int n, int extra = 0) {
    auto m4a = up::convert_to_m4a(wav);
    const auto size = fs::file_size(m4a);
    chunk = std::int64_t((size + n - 1) / n);
    parts = n + extra;
    return read_all(m4a);
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& e : t.shell->events())
      if (e.name == "upload-progress") out.push_back(e.payload);
    return out;
  }
};

TEST_F(Upload, PartsGoFiveAtATimeAndCompleteInPartOrder) {
  testsupport::LogCapture logs("cloud");
  const std::string m4a = plan_parts(8);
  auto r = upload();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "42");
  EXPECT_EQ(most.load(), 5);
  std::string joined;
  for (auto& [i, b] : bodies) joined += b;
  EXPECT_EQ(joined, m4a);
  EXPECT_NE(finished, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));  // out of order
  ASSERT_TRUE(completed);
  json etags = json::array();
  for (int i = 0; i < 8; ++i) etags.push_back("\"etag-" + std::to_string(i) + "\"");
  EXPECT_EQ((*completed)["in"]["etags"], etags);
  for (auto& req : storage.requests()) EXPECT_EQ(req.header("Content-Type"), "audio/mp4");
  auto events = progress();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0].begin().key(), "chunk");
  EXPECT_EQ(events[0]["total_chunks"], 8);
  // Parts end out of order: the progress is the share stored, whichever part it was.
  EXPECT_NE(events[0]["chunk"], 1);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["progress"], double(i + 1) / 8 * 100) << i;
  EXPECT_EQ(json::parse(api.requests()[0].body)[0]["variables"]["in"]["filename"], "Weekly_ sync_plan.m4a");
  EXPECT_TRUE(fs::exists(folder / "mixed_audio.m4a"));
  for (auto& l : logs.lines()) EXPECT_EQ(l.find("SIG"), std::string::npos) << l;
}

TEST_F(Upload, AFailedPartFailsTheUploadAfterTheOthersEnd) {
  plan_parts(5);
  special[1] = testsupport::HttpReply(403, "denied");
  EXPECT_EQ(upload().error, "Chunk 2 upload failed with status: 403 Forbidden");
  EXPECT_EQ(bodies.size(), 5u);
  EXPECT_EQ(progress().size(), 4u);
  EXPECT_FALSE(completed);

  special = {{0, testsupport::HttpReply(200, "")}};
  EXPECT_EQ(upload().error, "Chunk 1 missing ETag");
  special = {{0, testsupport::HttpReply(200, "", {{"ETag", "caf\xC3\xA9"}})}};
  EXPECT_TRUE(upload().error.starts_with("Invalid ETag: "));
  EXPECT_FALSE(completed);
}

TEST_F(Upload, ThePlanMustCoverTheFileAndExtraPartsGoEmpty) {
  plan_parts(3, 2);
  auto r = upload(std::nullopt);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[3], "");
  EXPECT_EQ(bodies[4], "");
  EXPECT_EQ((*completed)["in"]["etags"].size(), 5u);
  EXPECT_EQ(json::parse(api.requests()[0].body)[0]["variables"]["in"]["filename"], "mixed_audio.m4a");

  completed.reset();
  bodies.clear();
  parts = 2;  // two parts of a third each: the tail would be lost
  EXPECT_TRUE(upload().error.starts_with("Invalid upload plan: 2 parts of ")) << upload().error;
  chunk = 0;
  EXPECT_EQ(upload().error, "Invalid upload plan: the chunk size must be above 0");
  EXPECT_TRUE(bodies.empty());

  plan_parts(2);
  complete_ok = false;
  EXPECT_EQ(upload().error, "The upload service did not accept the completed upload");
}

TEST_F(Upload, OnlyAWavInsideTheRecordingsFolderIsConverted) {
  const std::string refused = "Only a WAV file inside the recordings folder can be uploaded";
  const fs::path outside = t.dir.path() / "outside.wav";
  fs::copy_file(wav, outside);
  fs::create_symlink(outside, folder / "link.wav");
  for (auto p : {outside.string(), (folder / ".." / ".." / ".." / "outside.wav").string(), (folder / "link.wav").string(),
                 (folder / "notes.md").string(), std::string("mixed_audio.wav")})
    EXPECT_EQ(upload("t", p).error, refused) << p;
  EXPECT_FALSE(fs::exists(t.dir.path() / "outside.m4a"));

  auto r = upload("t", (folder / "missing.wav").string());
  EXPECT_TRUE(r.error.starts_with("afconvert failed: ")) << r.error;
  EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
  EXPECT_TRUE(api.requests().empty());
}

// The automatic upload after a stop and the Upload button may start two uploads of one recording
// at once: one runs, the other is refused, and the service gets one whole file under one call id.
TEST_F(Upload, ASecondUploadOfARecordingIsRefusedWhileTheFirstRuns) {
  plan_parts(3);
  hold = true;
  auto first = testsupport::start_command(d, "upload_recording", upload_args(wav, "a"));
  for (int i = 0; i < 400 && arrived == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(arrived.load(), 0) << "the first upload never sent a part";
  auto second = testsupport::start_command(d, "upload_recording", upload_args(wav, "b"));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.get().error, "An upload of this recording is already running");
  release();
  auto r = first.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "42");
  EXPECT_EQ(created_uploads(), 1);
  std::string sent;
  for (auto& [i, b] : bodies) sent += b;
  EXPECT_TRUE(sent == read_all(folder / "mixed_audio.m4a")) << "the stored parts are not the M4A";
  const fs::path copy = t.dir.path() / "sent.m4a";
  std::ofstream(copy, std::ios::binary) << sent;
  EXPECT_EQ(std::system(("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + copy.string() + "' > /dev/null").c_str()), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Once it has ended the recording can be uploaded again.
  auto again = upload("c");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(created_uploads(), 2);
}

// A one-part file tells the page of its transfer before its only part is stored: "upload-transfer"
// comes once the conversion is done (0 bytes) and rises to the whole file while the part is still
// waiting for its answer.
TEST_F(Upload, TheTransferIsReportedWhileAPartIsOnItsWay) {
  const std::string m4a = plan_parts(1);
  hold = true;
  auto running = testsupport::start_command(d, "upload_recording", upload_args(wav, "a"));
  for (int i = 0; i < 400 && arrived == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(arrived.load(), 0) << "the part was never sent";
  // The storage stand-in has read the whole part: its acknowledgement comes within a moment.
  const json total = m4a.size();
  std::vector<json> transfer;
  for (int i = 0; i < 100 && (transfer.empty() || transfer.back()["sent"] != total); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transfer.clear();
    for (auto& e : t.shell->events())
      if (e.name == "upload-transfer") transfer.push_back(e.payload);
  }
  EXPECT_TRUE(progress().empty());
  ASSERT_GE(transfer.size(), 2u);
  EXPECT_EQ(transfer.front(), (json{{"sent", 0}, {"total", total}}));
  EXPECT_EQ(transfer.back(), (json{{"sent", total}, {"total", total}}));
  for (std::size_t i = 1; i < transfer.size(); ++i) EXPECT_GT(transfer[i]["sent"], transfer[i - 1]["sent"]);
  EXPECT_LE(transfer.size(), 102u);
  release();
  auto r = running.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(progress().size(), 1u);
}

// The conversion writes a file of its own: a failed one leaves the earlier M4A and no trace.
TEST_F(Upload, AFailedConversionKeepsTheEarlierM4a) {
  const fs::path broken = folder / "broken.wav";
  std::ofstream(broken) << "not audio";
  std::ofstream(folder / "broken.m4a") << "earlier upload";
  auto r = upload("t", broken.string());
  EXPECT_TRUE(r.error.starts_with("afconvert failed: ")) << r.error;
  EXPECT_EQ(read_all(folder / "broken.m4a"), "earlier upload");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(created_uploads(), 0);
}

TEST(UploadName, TitlesBecomeSafeFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Q3: plan/review", "Q3_ plan_review.m4a"}, {"Café Ünïcode 東京 ٣", "Café Ünïcode 東京 ٣.m4a"},
      {"hi \xF0\x9F\x98\x80!", "hi __.m4a"},       {"", ".m4a"},
      {"a-b_c", "a-b_c.m4a"},
  };
  for (auto [title, name] : cases) EXPECT_EQ(up::upload_file_name(std::string(title), "/r/x.m4a"), name) << title;
  EXPECT_EQ(up::upload_file_name(std::nullopt, "/r/mixed_audio.m4a"), "mixed_audio.m4a");
}

}  // namespace
