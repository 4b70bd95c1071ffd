/*
 * Runs the model commands against real sockets, files and child processes. ModelHost answers on
 * the loopback address, and Fixture points OSTREL_MODELS_BASE_URL at it; the requested file name
 * picks the answer: complete, without length, cut short, slow or wrong. The tests then compare the
 * reply, the progress events and what is left in the models folder. The base URL and PATH are
 * settings of the whole process, so these tests must not run side by side in one process, and they
 * undo their changes at the end.
 */
#include "commands/models/model_commands.h"
#include "lib/run.h"
#include "models/models.h"
#include "support/commands.h"
#include "support/http_server.h"
#include "support/mounts.h"
#include "support/test_app.h"
#include "transcription/server.h"
#include "transcription/tiny_model.h"
#include "transcription/ws_client.h"

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::json;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

namespace {

// A complete model file, as the host sends it.
const std::string& model_body() {
  // Built once, at the first call. Initialising a local static is thread-safe, which matters
  // because connection threads call this too.
  static const std::string body = testmodel::model_bytes();
  return body;
}
// The same model with a weight type whisper.cpp does not know (it asserts on such a file).
const std::string& unknown_type_body() {
  static const std::string body = [] {
    std::string b = model_body();
    const std::int32_t ftype = 77;
    // Only the weight type changes. The magic and the rest stay as they were, so the file gets
    // past the check for a ggml model and fails on its type.
    std::memcpy(b.data() + testmodel::kFileTypeOffset, &ftype, sizeof ftype);
    return b;
  }();
  return body;
}
// Another model that the host sends slowly, so that two downloads of it overlap.
const std::string& slow_body() {
  static const std::string body = [] {
    testmodel::Options o;
    // The other word gives different bytes, so a mix-up with the ordinary model would show when
    // the installed file is compared.
    o.word = " slow";
    return testmodel::model_bytes(o);
  }();
  return body;
}
// Closing after each answer means a connection carries one request, which lets the server count
// requests by connections.
std::string length_header(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
}

// A local HTTP server for the model host: each path answers in its own way, each connection on a
// thread of its own. With `stall` set, every answer stops after its first bytes until `release`.
class ModelHost {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client that
  // connects before the thread runs simply waits in the queue.
  ModelHost() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body, not in the initialiser list, because the thread uses members that are
    // declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. `stop_` is set first, so the accept loop leaves when it wakes; release()
  // frees held answers, whose threads could not be joined otherwise; the connection made here
  // wakes the blocking accept. The accepting thread is joined before connections_ is walked, since
  // it is the one that adds to it.
  ~ModelHost() {
    stop_ = true;
    release();
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int requests() const { return requests_; }
  void stall() { stall_ = true; }
  // Waits until `n` answers are held.
  bool wait_stalled(int n) {
    // `stalled_` is not lowered on release, so `n` counts the answers held since the server
    // started. After ten seconds without them the result is false.
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return stalled_ >= n; });
  }
  void release() {
    // Clearing the flag under the lock keeps a waiter from testing it, missing the notification
    // and then sleeping on.
    std::lock_guard l(m_);
    stall_ = false;
    cv_.notify_all();
  }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // Checked before the count goes up, so the connection that the destructor makes is not taken
      // for a request.
      if (ec || stop_) return;
      ++requests_;
      connections_.emplace_back([this, s = std::move(s)]() mutable { answer(s); });
    }
  }
  void answer(tcp::socket& s) {
    boost::system::error_code ec;
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1), ec) == 1) req += c;
    // The path lies between the four characters "GET " and the next space: in "GET /a HTTP/1.1"
    // that space is at 6, so two characters are taken, "/a".
    const std::string path = req.substr(4, req.find(' ', 4) - 4);
    auto send = [&](const std::string& text) { asio::write(s, asio::buffer(text), ec); };
    if (stall_) {
      // Announces 1000 bytes but sends four. Once released, the connection closes without the
      // rest, so a stalled download ends in failure.
      send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nlmgg");
      std::unique_lock l(m_);
      ++stalled_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !stall_; });
    } else if (path.ends_with("ggml-tiny.en.bin")) {
      // Announces the length; 400 bytes first, the rest a moment later.
      send(length_header(model_body()) + model_body().substr(0, 400));
      // Gives the client time to take the first 400 bytes as a chunk of their own, which the first
      // progress event is checked against.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      send(model_body().substr(400));
    } else if (path.ends_with("ggml-base.en.bin")) {
      // No length: the body ends with the connection.
      send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + model_body());
    } else if (path.ends_with("ggml-small.en.bin")) {
      send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found");
    } else if (path.ends_with("ggml-medium.en.bin")) {
      // Cut off after 400 of the announced bytes.
      send(length_header(model_body()) + model_body().substr(0, 400));
    } else if (path.ends_with("ggml-distil-large-v3.bin")) {
      send(length_header(unknown_type_body()) + unknown_type_body());
    } else if (path.ends_with("ggml-medium-32-2.en.bin")) {
      send(length_header(slow_body()));
      // Rounding up keeps the piece above zero and the count at 16 or less: 1000 bytes give pieces
      // of 63, fifteen full ones and one of 55. With 20 ms after each piece, sixteen of them take
      // at least 320 ms.
      const std::size_t piece = slow_body().size() / 16 + 1;
      for (std::size_t i = 0; i < slow_body().size() && !ec; i += piece) {
        send(slow_body().substr(i, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      // The length is right, so the download itself succeeds and only the content can be the
      // reason to refuse it.
      send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nnot a model");
    }
    // For the answer without a length, this is what tells the client that the body is complete.
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, until it ends
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex m_;
  std::condition_variable cv_;
  // Atomic because stall() and the first test in answer() use it without the lock; `stalled_` is
  // touched under the lock only.
  std::atomic<bool> stall_{false};
  int stalled_ = 0;
};

struct Fixture : testsupport::CommandCalls<Fixture> {
  Fixture() {
    setenv("OSTREL_MODELS_BASE_URL", host.base().c_str(), 1);
    ostrel::register_commands(d);
  }
  ~Fixture() { unsetenv("OSTREL_MODELS_BASE_URL"); }
  fs::path models() const { return t.app_data() / "models"; }
  // Declared first, so the server is up before the constructor's body asks for its address, and it
  // is destroyed after the app and the dispatcher that may still be talking to it.
  ModelHost host;
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
};

std::vector<json> progress_events(testsupport::FakeShell& shell) {
  std::vector<json> out;
  for (auto& e : shell.events())
    if (e.name == "model-download-progress") out.push_back(e.payload);
  return out;
}

TEST(ModelCommands, DownloadWithAndWithoutLengthAndExistingFile) {
  Fixture f;
  auto r = f.call("download_whisper_model", {{"modelName", "ggml-tiny.en.bin"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (f.models() / "ggml-tiny.en.bin").string());
  std::ifstream in(f.models() / "ggml-tiny.en.bin", std::ios::binary);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of two binary
  // files.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == model_body()) << "the installed file differs";
  auto ev = progress_events(*f.t.shell);
  ASSERT_GE(ev.size(), 2u);
  const std::uint64_t total = model_body().size();
  // The percentage is an integer division: for any body above 40000 bytes, 400 * 100 / total gives
  // 0.
  EXPECT_EQ(ev.front().dump(), json({{"downloaded", 400}, {"total", total}, {"percent", 400 * 100 / total}}).dump());
  EXPECT_EQ(ev.back().dump(), json({{"downloaded", total}, {"total", total}, {"percent", 100}}).dump());

  f.t.shell->clear();
  r = f.call("download_whisper_model", {{"modelName", "ggml-base.en.bin"}});
  ASSERT_TRUE(r.ok) << r.error;
  for (auto& e : progress_events(*f.t.shell)) EXPECT_EQ(e["total"], 0);
  // The loop above also passes with no events at all, so their presence is checked separately.
  EXPECT_FALSE(progress_events(*f.t.shell).empty());

  // Present already: answered without a request or an event.
  const int before = f.host.requests();
  f.t.shell->clear();
  r = f.call("download_whisper_model", {{"modelName", "ggml-base.en.bin"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(f.host.requests(), before);
  EXPECT_TRUE(progress_events(*f.t.shell).empty());

  auto listed = f.call("list_installed_models").value;
  std::vector<std::string> names = listed.get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ggml-base.en.bin", "ggml-tiny.en.bin"}));
}

TEST(ModelCommands, FailedDownloadsLeaveNoModel) {
  Fixture f;
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"ggml-small.en.bin", "HTTP status 404"},
      {"ggml-medium.en.bin", ""},  // cut short: curl's own message
      {"ggml-distil-small.en.bin", "not a ggml model"},
      // The right magic, but a file whisper.cpp cannot load: never installed.
      {"ggml-distil-large-v3.bin", "Speech model ggml-distil-large-v3.bin is not supported: unknown weight type 77"},
  };
  for (const auto& c : cases) {
    auto r = f.call("download_whisper_model", {{"modelName", c.name}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_THAT(r.error, HasSubstr(c.error)) << c.name;
  }
  EXPECT_EQ(f.call("list_installed_models").value, json::array());
  // Looks at the folder itself, because the command's list would not reveal a hidden temporary
  // file left by a failed download.
  EXPECT_TRUE(fs::is_empty(f.models()));

  // Neither a descriptive label nor a path that ends in a known file name is accepted; the name
  // has to match as it stands.
  auto r = f.call("download_whisper_model", {{"modelName", "Base (English)"}});
  EXPECT_EQ(r.error, "Model Base (English) not found");
  r = f.call("download_whisper_model", {{"modelName", "../ggml-base.en.bin"}});
  EXPECT_EQ(r.error, "Model ../ggml-base.en.bin not found");
}

// The files of a folder, with their sizes.
std::map<std::string, std::uintmax_t> files_in(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = e.file_size();
  return out;
}

// A models folder that fails mid-download (its disk full, or made read-only): the failure names
// the file that could not be written, and the partial file goes at once; where the folder can no
// longer lose a file, it is emptied, so its space comes back now.
TEST(ModelCommands, AFolderThatFailsMidDownloadNamesTheFileAndKeepsNoPartialModel) {
  // The mounts below must stay invisible to the rest of the system, so without a private namespace
  // the test is skipped.
  if (!testsupport::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own here";
  // The model must be larger than the 32 KiB disk mounted below, or the first case would never run
  // out of space.
  ASSERT_GT(model_body().size(), 64u << 10);
  {
    Fixture f;
    ASSERT_TRUE(testsupport::mount_small_disk(f.models(), 32 << 10));
    testsupport::HttpServer host(
        [](const testsupport::HttpRequest&) { return testsupport::pieces_reply(model_body(), 8192, {}); });
    // Replaces the address that the fixture set. The commands are registered by now, so this works
    // because the variable is read when a download runs.
    setenv("OSTREL_MODELS_BASE_URL", host.url().c_str(), 1);
    auto r = f.call("download_whisper_model", {{"modelName", "ggml-tiny.en.bin"}});
    // The temporary file is hidden and carries six varying characters between the model's name and
    // ".download", so its path can only be matched by a pattern.
    EXPECT_THAT(r.error, ::testing::MatchesRegex(
                             "Cannot write " + f.models().string() +
                             "/\\.ggml-tiny\\.en\\.bin\\.[A-Za-z0-9]{6}\\.download: No space left on device"));
    EXPECT_EQ(files_in(f.models()), (std::map<std::string, std::uintmax_t>{}));
    ::umount2(f.models().c_str(), MNT_DETACH);
  }
  {
    Fixture f;
    // The folder has to exist before the download, as the callback below changes it while the
    // reply is under way.
    fs::create_directories(f.models());
    testsupport::HttpServer host([&](const testsupport::HttpRequest&) {
      return testsupport::pieces_reply(model_body(), 8192,
                                       [&] { EXPECT_TRUE(testsupport::make_read_only(f.models())); });
    });
    setenv("OSTREL_MODELS_BASE_URL", host.url().c_str(), 1);
    auto r = f.call("download_whisper_model", {{"modelName", "ggml-tiny.en.bin"}});
    // Here the message names the final path and not the temporary one, unlike the full disk above.
    EXPECT_EQ(r.error,
              "Cannot save the model as " + (f.models() / "ggml-tiny.en.bin").string() + ": Read-only file system");
    const auto left = files_in(f.models());
    ASSERT_EQ(left.size(), 1u);
    // The entry cannot be removed from a read-only folder, so it remains, but cut to zero bytes.
    // It must not count as an installed model either.
    EXPECT_EQ(left.begin()->second, 0u) << left.begin()->first;
    EXPECT_EQ(f.call("list_installed_models").value, json::array());
    ::umount2(f.models().c_str(), MNT_DETACH);
  }
}

TEST(ModelCommands, ConcurrentDownloadsOfOneModelInstallItOnce) {
  Fixture f;
  // Temporary files that an interrupted run left go when the folder is first used.
  fs::create_directories(f.models());
  // Leftovers come in two forms, with and without the six characters before ".download", and both
  // have to go.
  for (const char* left : {".ggml-tiny.en.bin.download", ".ggml-base.en.bin.Ab12Cd.download"})
    std::ofstream(f.models() / left) << "partial";
  // This name lacks the leading dot and the model's name, so the clean-up must leave it alone.
  std::ofstream(f.models() / "keep.download") << "not ours";

  auto a = f.start("download_whisper_model", {{"modelName", "ggml-medium-32-2.en.bin"}});
  // Lets the first download get going. Its body takes several times longer than this pause, so the
  // second call arrives during the transfer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto b = f.start("download_whisper_model", {{"modelName", "ggml-medium-32-2.en.bin"}});
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok) << ra.error;
  ASSERT_TRUE(rb.ok) << rb.error;
  const fs::path model = f.models() / "ggml-medium-32-2.en.bin";
  EXPECT_EQ(ra.value, model.string());
  EXPECT_EQ(rb.value, model.string());
  std::ifstream in(model, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == slow_body()) << "the installed file differs";
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(f.models())) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"ggml-medium-32-2.en.bin", "keep.download"}));
  // Both calls succeeded on a single request, so the second one did not fetch the model again.
  EXPECT_EQ(f.host.requests(), 1);
}

// Answers every recognition with the same words.
class WordsBackend : public transcription::server::SpeechBackend {
 public:
  std::optional<fs::path> find_model(const core::AppHandle&) override { return std::nullopt; }
  // Ignores the path and returns an empty model, so the one-byte file the test provides is enough.
  std::shared_ptr<transcription::server::Model> load(const fs::path&) override { return std::make_shared<transcription::server::Model>(); }
  std::unique_ptr<transcription::server::Recognizer> create_state(const std::shared_ptr<transcription::server::Model>&) override {
    struct Rec : transcription::server::Recognizer {
      std::string transcribe(const std::vector<float>&, const std::string&) override { return "spoken words"; }
    };
    return std::make_unique<Rec>();
  }
};

TEST(ModelCommands, StalledTransfersDoNotDelayATranscriptionSession) {
  testsupport::TempDir bin;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  {
    // The interpreter waits until the test lets it end.
    auto py = bin.path() / "python3";
    // The script polls for a file in HF_HOME and then fails. It calls sleep by its full path
    // because PATH will hold nothing but this folder.
    std::ofstream(py) << "#!/bin/sh\nwhile [ ! -e \"$HF_HOME/release\" ]; do /bin/sleep 0.05; done\nexit 1\n";
    fs::permissions(py, fs::perms::owner_all);
    setenv("PATH", bin.path().c_str(), 1);

    Fixture f;
    std::ofstream(f.t.dir.path() / "model.bin") << "x";
    transcription::server::TranscriptionServer server;
    server.app_handle = f.t.app;
    server.port = 0;
    server.model_path = f.t.dir.path() / "model.bin";
    server.backend = std::make_shared<WordsBackend>();
    // A short tick brings the recognition well inside the two seconds the test allows for it.
    server.options.tick_period = std::chrono::milliseconds(100);
    f.t.rt->block_on(server.start());

    // More long transfers than the runtime has blocking threads (two in tests).
    f.host.stall();
    std::vector<std::future<dispatch::Reply>> pending;
    for (const char* m : {"ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-small.en.bin"})
      pending.push_back(f.start("download_whisper_model", {{"modelName", m}}));
    pending.push_back(f.start("download_ct2_model", {{"modelId", "o/m"}}));
    // Counts the three downloads that reached the host; the interpreter does not connect to it and
    // is not included. From here on the transfers are known to be waiting.
    EXPECT_TRUE(f.host.wait_stalled(3));

    {
      testws::Client c(server.bound_port());
      // The short limit is the point of the test: if waiting transfers held the threads that serve
      // sessions, the greeting would not arrive in time.
      auto greeting = c.next(std::chrono::seconds(2));
      EXPECT_TRUE(greeting && greeting->data.find("Transcription server connected") != std::string::npos)
          << "no greeting while transfers stall";
      auto samples = testws::square(8000, 0.01f);
      for (int i = 0; i < 8; ++i) c.send_text(testws::audio_message("mic", samples));
      auto result = c.next(std::chrono::seconds(2));
      EXPECT_TRUE(result && result->data.find("spoken words") != std::string::npos)
          << "no recognition while transfers stall";
    }

    f.host.release();
    fs::create_directories(f.models() / "ct2" / "hf");
    std::ofstream(f.models() / "ct2" / "hf" / "release") << "";
    // Every transfer must fail: the downloads stop after 4 of 1000 bytes and the interpreter exits
    // with 1. get() also waits for each to end before the fixture goes.
    for (auto& p : pending) EXPECT_FALSE(p.get().ok);
    server.shutdown_tx.reset();
    server.app_handle.reset();
    // Waits until the sessions are closed and the app's reference count is down to one, for at
    // most 500 rounds of 10 ms, five seconds, so that remaining work does not run into the
    // fixture's destruction.
    for (int i = 0; i < 500 && (server.open_sessions() > 0 || f.t.app.use_count() > 1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  setenv("PATH", old_path.c_str(), 1);
}

TEST(ModelCommands, CatalogueActiveModelAndDeletion) {
  Fixture f;
  auto cat = f.call("get_available_models").value;
  ASSERT_EQ(cat.size(), 7u);
  EXPECT_EQ(cat[4]["url"], f.host.base() + "/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin");

  fs::create_directories(f.models());
  // One byte is enough here: these commands go by the file's presence and do not look at its
  // content.
  std::ofstream(f.models() / "ggml-base.en.bin") << "x";
  std::ofstream(f.models() / "other.bin") << "x";
  // Lies one level above the models folder, exactly where "../secret.bin" leads, so a name that is
  // followed as a path would find a real file.
  const fs::path outside = f.t.app_data() / "secret.bin";
  std::ofstream(outside) << "outside";

  EXPECT_EQ(f.call("check_model_installed", {{"modelName", "ggml-base.en.bin"}}).value, true);
  for (const char* bad : {"../secret.bin", "/", ".", ".."}) {
    EXPECT_EQ(f.call("check_model_installed", {{"modelName", bad}}).value, false) << bad;
    EXPECT_EQ(f.call("set_active_whisper_model", {{"fileName", bad}}).error, std::string("Model ") + bad + " not installed");
    EXPECT_EQ(f.call("delete_whisper_model", {{"fileName", bad}}).error, std::string("Model ") + bad + " not found");
  }
  EXPECT_TRUE(fs::exists(outside));

  EXPECT_EQ(f.call("get_active_whisper_model").value, nullptr);
  EXPECT_EQ(f.call("set_active_whisper_model", {{"fileName", "missing.bin"}}).error, "Model missing.bin not installed");
  EXPECT_TRUE(f.call("set_active_whisper_model", {{"fileName", "ggml-base.en.bin"}}).ok);
  EXPECT_EQ(f.call("get_active_whisper_model").value, "ggml-base.en.bin");
  EXPECT_TRUE(f.call("delete_whisper_model", {{"fileName", "ggml-base.en.bin"}}).ok);
  // Deleting the active model leaves the choice as it was, whereas deleting all models, further
  // down, clears it.
  EXPECT_EQ(f.call("get_active_whisper_model").value, "ggml-base.en.bin");
  EXPECT_EQ(f.call("delete_whisper_model", {{"fileName", "ggml-base.en.bin"}}).error, "Model ggml-base.en.bin not found");
  // A folder of a model's name is no model: refused, even when empty, and left in place.
  fs::create_directory(f.models() / "empty.bin");
  EXPECT_EQ(f.call("delete_whisper_model", {{"fileName", "empty.bin"}}).error, "Is a directory");
  EXPECT_TRUE(fs::is_directory(f.models() / "empty.bin"));
  fs::remove(f.models() / "empty.bin");

  fs::create_directories(f.models() / "ct2" / "hf");
  EXPECT_TRUE(f.call("delete_all_whisper_models").ok);
  EXPECT_EQ(f.call("list_installed_models").value, json::array());
  EXPECT_EQ(f.call("get_active_whisper_model").value, nullptr);
  // The cache of converted models lies inside the models folder, so deleting all models must take
  // the files and spare this folder.
  EXPECT_TRUE(fs::exists(f.models() / "ct2" / "hf"));
}

TEST(ModelCommands, ConvertedModelThroughStandInInterpreters) {
  testsupport::TempDir bin;
  auto script = [&](const char* name, const std::string& body) {
    auto p = bin.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    // The command starts the interpreter as a program, so the script needs the right to execute.
    fs::permissions(p, fs::perms::owner_all);
  };
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Only "python" exists: it records its arguments and HF_HOME, and creates the cache folder.
  script("python", "printf '%s\\n' \"$1\" \"$3\" \"$HF_HOME\" > \"$HF_HOME/../args\"\n/bin/mkdir -p \"$HF_HOME/hub/models--o--m\"\n");
  setenv("PATH", bin.path().c_str(), 1);
  {
    Fixture f;
    EXPECT_EQ(f.call("is_ct2_model_installed", {{"modelId", "o/m"}}).value, false);
    auto r = f.call("download_ct2_model", {{"modelId", "o/m"}});
    EXPECT_TRUE(r.ok) << r.error;
    // The slash in the id becomes two hyphens in the cache folder's name: "o/m" is found as
    // hub/models--o--m, which the script has just made.
    EXPECT_EQ(f.call("is_ct2_model_installed", {{"modelId", "o/m"}}).value, true);
    // The script writes this file by way of "$HF_HOME/..", which resolves only if the command
    // created HF_HOME before it started the interpreter.
    std::ifstream in(f.models() / "ct2" / "args");
    std::string opt, id, home;
    // The lines are the first and third arguments and then HF_HOME. The second argument, the
    // program text after "-c", is not recorded.
    std::getline(in, opt), std::getline(in, id), std::getline(in, home);
    EXPECT_EQ(opt, "-c");
    EXPECT_EQ(id, "o/m");
    EXPECT_EQ(fs::path(home), f.models() / "ct2" / "hf");
  }
  // "python3" exists and fails: its status is reported and "python" is not tried.
  script("python3", "exit 3\n");
  {
    Fixture f;
    auto r = f.call("download_ct2_model", {{"modelId", "o/x"}});
    EXPECT_EQ(r.error, "Python exited with status: exit status: 3. Ensure Python 3 and faster-whisper are installed.");
    // Each fixture has a fresh data folder, so this file could only come from "python" having run
    // after "python3" failed.
    EXPECT_FALSE(fs::exists(f.models() / "ct2" / "args"));
  }
  fs::remove(bin.path() / "python3");
  fs::remove(bin.path() / "python");
  {
    Fixture f;
    // PATH now leads to an empty folder, so neither interpreter can be started, and the message
    // differs from that of one that ran and failed.
    auto r = f.call("download_ct2_model", {{"modelId", "o/x"}});
    EXPECT_THAT(r.error, HasSubstr("Failed to invoke python: "));
  }
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
