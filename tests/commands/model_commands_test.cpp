#include "commands/models/model_commands.h"
#include "lib/run.h"
#include "models/models.h"
#include "support/test_app.h"

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::json;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

namespace {

const std::string kModelBody = std::string("lmgg", 4) + std::string(996, 'w');  // ggml magic + 996 bytes

// A local HTTP server for the model host: each path answers in its own way.
class ModelHost {
 public:
  ModelHost() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ModelHost() {
    stop_ = true;
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      ++requests_;
      std::string req;
      char c;
      while (req.find("\r\n\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1), ec) == 1) req += c;
      const std::string path = req.substr(4, req.find(' ', 4) - 4);
      auto send = [&](const std::string& text) { asio::write(s, asio::buffer(text), ec); };
      if (path.ends_with("ggml-tiny.en.bin")) {
        // Announces 1000 bytes; 400 first, the rest a moment later.
        send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + kModelBody.substr(0, 400));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(kModelBody.substr(400));
      } else if (path.ends_with("ggml-base.en.bin")) {
        // No length: the body ends with the connection.
        send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kModelBody);
      } else if (path.ends_with("ggml-small.en.bin")) {
        send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found");
      } else if (path.ends_with("ggml-medium.en.bin")) {
        // Cut off after 400 of the 1000 announced bytes.
        send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + kModelBody.substr(0, 400));
      } else {
        send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nnot a model");
      }
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

struct Fixture {
  Fixture() {
    setenv("OSTREL_MODELS_BASE_URL", host.base().c_str(), 1);
    ostrel::register_commands(d);
  }
  ~Fixture() { unsetenv("OSTREL_MODELS_BASE_URL"); }
  dispatch::Reply call(const std::string& name, json args = json::object()) {
    std::promise<dispatch::Reply> p;
    auto f = p.get_future();
    d.dispatch_or_reject({name, std::move(args), "main", [&p](dispatch::Reply r) { p.set_value(std::move(r)); }});
    return f.get();
  }
  fs::path models() const { return t.app_data() / "models"; }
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
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kModelBody);
  auto ev = progress_events(*f.t.shell);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().dump(), R"({"downloaded":400,"total":1000,"percent":40})");
  EXPECT_EQ(ev.back().dump(), R"({"downloaded":1000,"total":1000,"percent":100})");

  f.t.shell->clear();
  r = f.call("download_whisper_model", {{"modelName", "ggml-base.en.bin"}});
  ASSERT_TRUE(r.ok) << r.error;
  for (auto& e : progress_events(*f.t.shell)) EXPECT_EQ(e["total"], 0);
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
  };
  for (const auto& c : cases) {
    auto r = f.call("download_whisper_model", {{"modelName", c.name}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_THAT(r.error, HasSubstr(c.error)) << c.name;
  }
  EXPECT_EQ(f.call("list_installed_models").value, json::array());
  EXPECT_TRUE(fs::is_empty(f.models()));

  auto r = f.call("download_whisper_model", {{"modelName", "Base (English)"}});
  EXPECT_EQ(r.error, "Model Base (English) not found");
  r = f.call("download_whisper_model", {{"modelName", "../ggml-base.en.bin"}});
  EXPECT_EQ(r.error, "Model ../ggml-base.en.bin not found");
}

TEST(ModelCommands, CatalogueActiveModelAndDeletion) {
  Fixture f;
  auto cat = f.call("get_available_models").value;
  ASSERT_EQ(cat.size(), 7u);
  EXPECT_EQ(cat[4]["url"], f.host.base() + "/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin");

  fs::create_directories(f.models());
  std::ofstream(f.models() / "ggml-base.en.bin") << "x";
  std::ofstream(f.models() / "other.bin") << "x";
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
  EXPECT_EQ(f.call("get_active_whisper_model").value, "ggml-base.en.bin");
  EXPECT_EQ(f.call("delete_whisper_model", {{"fileName", "ggml-base.en.bin"}}).error, "Model ggml-base.en.bin not found");

  fs::create_directories(f.models() / "ct2" / "hf");
  EXPECT_TRUE(f.call("delete_all_whisper_models").ok);
  EXPECT_EQ(f.call("list_installed_models").value, json::array());
  EXPECT_EQ(f.call("get_active_whisper_model").value, nullptr);
  EXPECT_TRUE(fs::exists(f.models() / "ct2" / "hf"));
}

TEST(ModelCommands, ConvertedModelThroughStandInInterpreters) {
  testsupport::TempDir bin;
  auto script = [&](const char* name, const std::string& body) {
    auto p = bin.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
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
    EXPECT_EQ(f.call("is_ct2_model_installed", {{"modelId", "o/m"}}).value, true);
    std::ifstream in(f.models() / "ct2" / "args");
    std::string opt, id, home;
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
    EXPECT_FALSE(fs::exists(f.models() / "ct2" / "args"));
  }
  fs::remove(bin.path() / "python3");
  fs::remove(bin.path() / "python");
  {
    Fixture f;
    auto r = f.call("download_ct2_model", {{"modelId", "o/x"}});
    EXPECT_THAT(r.error, HasSubstr("Failed to invoke python: "));
  }
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
