// The bridge program as a browser test drives it: started as a child, spoken to over HTTP and a
// WebSocket on 127.0.0.1.
#include "audio/pulse_server.h"
#include "support/http_server.h"
#include "support/test_app.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

extern char** environ;

namespace {

constexpr const char* kToken = "test-secret-4f2a";

// How a request presents itself; unset fields take what the served page's own request sends.
struct Ask {
  std::string origin = {};
  std::optional<std::string> host = {};   // default "127.0.0.1:<port>"
  std::optional<std::string> token = {};  // default kToken; "" sends no X-Ostrel-Token
};

struct BridgeTest : ::testing::Test {
  testsupport::TempDir dir;
  pid_t pid = -1;
  int port = 0;
  net::io_context io;
  std::vector<std::string> extra_env;  // set by a test's constructor, before the program starts
  std::vector<std::string> runner;     // a program that starts the bridge (its arguments first)
  std::vector<std::string> extra_args;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string data = "XDG_DATA_HOME=" + (dir.path() / "data").string();
    std::vector<std::string> envs = {data, "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin",
                                     std::string("OSTREL_BRIDGE_TOKEN=") + kToken};
    envs.insert(envs.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = runner;
    for (std::string a : {OSTREL_BRIDGE_PROGRAM, "--page-dir", OSTREL_TEST_PAGE_DIR}) args.push_back(a);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    ASSERT_EQ(std::fscanf(out, "listening %d", &port), 1);
    std::fclose(out);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port); }
  http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& body = "",
                                            const Ask& ask = {}) {
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, ask.host.value_or(authority()));
    if (!ask.origin.empty()) req.set(http::field::origin, ask.origin);
    if (auto t = ask.token.value_or(kToken); !t.empty()) req.set("X-Ostrel-Token", t);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }
  json invoke(const std::string& cmd, json args, const std::string& label, const Ask& ask = {}) {
    auto r = request(http::verb::post, "/invoke", json{{"cmd", cmd}, {"args", args}, {"label", label}}.dump(), ask);
    return json::parse(r.body());
  }
  // The page's event socket, offering `protocol` (none when empty) and sending `origin`.
  void open_events(websocket::stream<tcp::socket>& ws, const std::string& protocol = std::string("ostrel-token.") + kToken,
                   const std::string& origin = "", websocket::response_type* answer = nullptr) {
    tcp::resolver res(io);
    net::connect(ws.next_layer(), res.resolve("127.0.0.1", std::to_string(port)));
    ws.set_option(websocket::stream_base::decorator([protocol, origin](websocket::request_type& r) {
      if (!protocol.empty()) r.set(http::field::sec_websocket_protocol, protocol);
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    websocket::response_type ignored;
    ws.handshake(answer ? *answer : ignored, authority(), "/events?label=dashboard");
  }
};

TEST_F(BridgeTest, ServesThePageAndAnswersCommands) {
  auto page = request(http::verb::get, "/?label=dashboard");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(request(http::verb::get, "/app.js")[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(request(http::verb::get, "/nothing-here.js").result_int(), 404);

  EXPECT_EQ(invoke("test_command", {}, "main"), (json{{"ok", true}, {"value", "Test successful!"}}));
  EXPECT_EQ(invoke("no_such_command", {}, "main")["error"], "Command no_such_command not found");
  EXPECT_EQ(invoke("test_command", {}, "main", {.origin = "http://" + authority()})["ok"], true);

  // Window operations land in the fake, whose record the tests read.
  EXPECT_EQ(invoke("open_notes_window", {}, "main")["ok"], true);
  EXPECT_EQ(invoke("plugin:window|destroy", {}, "setup")["error"], "window not found");
  auto log = json::parse(request(http::verb::get, "/__fake/log").body());
  bool built = false;
  for (auto& op : log["windows"]) built = built || (op["op"] == "build" && op["label"] == "notes");
  EXPECT_TRUE(built);
  EXPECT_EQ(log["shell"][0]["op"], "build_tray");
}

// What another local account's process, another site's page in the user's browser, or a page
// that rebinds its own name to 127.0.0.1 can do: nothing but read the page's public files. Each
// refused call would have opened a window, which the fake would have recorded.
TEST_F(BridgeTest, RequestsWithoutTheSecretOrFromElsewhereAreRefused) {
  const auto notes = dir.path() / "data" / "com.ostrel.recorder" / "recordings" / "r1" / "notes.md";
  std::filesystem::create_directories(notes.parent_path());
  std::ofstream(notes) << "private";
  const std::string asset = "/asset" + notes.string();
  const std::string call = json{{"cmd", "open_notes_window"}, {"args", json::object()}, {"label", "main"}}.dump();
  struct Case {
    const char* who;
    Ask ask;
    int status;
  };
  const Case cases[] = {
      {"a local process without the secret", {.token = ""}, 401},
      {"a wrong secret", {.token = "test-secret-4f2b"}, 401},
      {"DNS rebinding: another name for this server", {.host = "rebind.example:" + std::to_string(port)}, 403},
      {"another port's server name", {.host = "127.0.0.1:1"}, 403},
      {"another site's page", {.origin = "http://evil.example"}, 403},
      {"a page of another local server", {.origin = "http://127.0.0.1:1"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(request(http::verb::post, "/invoke", call, c.ask).result_int(), c.status);
    EXPECT_EQ(request(http::verb::get, "/__fake/log", "", c.ask).result_int(), c.status);
    auto file = request(http::verb::get, asset, "", c.ask);
    EXPECT_EQ(file.result_int(), c.status);
    EXPECT_EQ(file.body().find("private"), std::string::npos);
    // The page's public files are served without the secret, but never to another Host or Origin.
    EXPECT_EQ(request(http::verb::get, "/app.js", "", c.ask).result_int(), c.status == 403 ? 403 : 200);
  }
  auto log = json::parse(request(http::verb::get, "/__fake/log").body());
  for (auto& op : log["windows"]) EXPECT_NE(op.value("label", ""), "notes") << "a refused call ran";

  // With the secret: the asset (the header, or the query a media element can carry), and the page's
  // document with the secret in it only when asked for with it.
  EXPECT_EQ(request(http::verb::get, asset).body(), "private");
  EXPECT_EQ(request(http::verb::get, asset + "?token=" + kToken, "", {.token = ""}).body(), "private");
  EXPECT_EQ(request(http::verb::get, asset + "?token=nope", "", {.token = ""}).result_int(), 401);
  const std::string meta = std::string("<meta name=\"ostrel-bridge-token\" content=\"") + kToken + "\">";
  EXPECT_EQ(request(http::verb::get, "/?label=main", "", {.token = ""}).body().find(kToken), std::string::npos);
  EXPECT_NE(request(http::verb::get, std::string("/?label=main&token=") + kToken, "", {.token = ""}).body().find(meta),
            std::string::npos);

  // The event socket: the secret as its subprotocol, named back in the answer; without it, or
  // from another site's page, the handshake is refused.
  {
    websocket::stream<tcp::socket> ws(io);
    websocket::response_type answer;
    open_events(ws, std::string("chat, ostrel-token.") + kToken, "http://" + authority(), &answer);
    EXPECT_EQ(answer[http::field::sec_websocket_protocol], std::string("ostrel-token.") + kToken);
    ws.close(websocket::close_code::normal);
  }
  for (auto [protocol, origin] : {std::pair<std::string, std::string>{"", ""},
                                  {"ostrel-token.wrong", ""},
                                  {std::string("ostrel-token.") + kToken, "http://evil.example"}}) {
    SCOPED_TRACE(protocol + " " + origin);
    websocket::stream<tcp::socket> ws(io);
    websocket::response_type answer;
    EXPECT_THROW(open_events(ws, protocol, origin, &answer), beast::system_error);
    EXPECT_EQ(answer.result_int(), origin.empty() ? 401 : 403);
  }
}

// A call nested 50,000 levels deep is refused with a clear answer and the program keeps serving.
TEST_F(BridgeTest, DeeplyNestedCallIsRefusedAndTheProgramLivesOn) {
  const int levels = 50000;
  std::string args = std::string(levels, '[') + std::string(levels, ']');
  for (const char* cmd : {"get_recording", "plugin:event|emit"}) {
    auto r = request(http::verb::post, "/invoke", R"({"cmd":")" + std::string(cmd) + R"(","args":)" + args + "}");
    EXPECT_EQ(r.result_int(), 400) << cmd;
    EXPECT_EQ(json::parse(r.body()), (json{{"ok", false},
                                           {"error", "Malformed command call: JSON nested deeper than 257 levels"}}));
  }
  EXPECT_EQ(invoke("test_command", {}, "main"), (json{{"ok", true}, {"value", "Test successful!"}}));
}

// A key given twice is refused, never read as its last value: inside the arguments as their
// decoding refuses it, naming the argument; in the call itself as a malformed call.
TEST_F(BridgeTest, ARepeatedKeyIsRefusedAndNothingRuns) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"cmd":"get_recording","args":{"recordingId":"a","recordingId":"b"}})", 200,
       "invalid args `recordingId` for command `get_recording`: duplicate field `recordingId`"},
      {R"({"cmd":"plugin:event|emit","args":{"event":"dup","payload":{"n":[{"k":1,"k":2}]}}})", 200,
       "invalid args `payload` for command `plugin:event|emit`: duplicate field `k`"},
      {R"({"cmd":"test_command","args":{},"cmd":"test_command"})", 400, "Malformed command call: duplicate field `cmd`"},
  };
  for (const auto& c : cases) {
    auto r = request(http::verb::post, "/invoke", c.body);
    EXPECT_EQ(r.result_int(), c.status) << c.body;
    EXPECT_EQ(json::parse(r.body()), (json{{"ok", false}, {"error", c.error}})) << c.body;
  }
  // The same keys once each are answered.
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "dup"}, {"payload", {{"k", 1}}}}, "main")["ok"], true);
}

TEST_F(BridgeTest, EventsWaitForReadinessAndReachEveryPage) {
  websocket::stream<tcp::socket> ws(io);
  open_events(ws);
  // Emitted before the page is ready: queued, then delivered in order.
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", "first"}, {"payload", 1}}, "main")["ok"], true);
  ws.write(net::buffer(std::string(R"({"ready": true})")));
  ASSERT_EQ(invoke("plugin:event|emit", {{"event", "second"}, {"payload", {{"a", 2}}}}, "notes")["ok"], true);
  for (auto [name, payload] : {std::pair<std::string, json>{"first", 1}, {"second", {{"a", 2}}}}) {
    beast::flat_buffer buf;
    ws.read(buf);
    auto msg = json::parse(beast::buffers_to_string(buf.data()));
    EXPECT_EQ(msg["event"], name);
    EXPECT_EQ(msg["payload"], payload);
  }
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "bad name!"}}, "main")["ok"], false);
  ws.close(websocket::close_code::normal);
}

// Pages come and go, as the browser tests open and close their windows: each page's event socket
// ends with its page, and the program serves on (it had freed memory it still used at that end).
TEST_F(BridgeTest, ClosedPagesLeaveTheProgramServing) {
  for (int i = 0; i < 5; ++i) {
    websocket::stream<tcp::socket> ws(io);
    open_events(ws);
    ws.write(net::buffer(std::string(R"({"ready": true})")));
    ASSERT_EQ(invoke("plugin:event|emit", {{"event", "tick"}, {"payload", i}}, "main")["ok"], true);
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(json::parse(beast::buffers_to_string(buf.data()))["payload"], i);
    ws.close(websocket::close_code::normal);
  }
  // The sockets' ends run in the program after the closes return here: give them time to run.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the bridge program ended";
  }
  EXPECT_EQ(invoke("test_command", {}, "main"), (json{{"ok", true}, {"value", "Test successful!"}}));
}

// The main window's automatic update check goes through the updater plug-in to the manifest.
struct BridgeUpdateCheck : BridgeTest {
  testsupport::HttpServer manifests{[](const testsupport::HttpRequest& r) {
    if (r.target != "/latest.json") return testsupport::HttpReply(404, "");
    json m = {{"version", "9.9.9"}, {"notes", "n"},
              {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:1/pkg"}, {"signature", "s"}}}}}};
    return testsupport::HttpReply(200, m.dump());
  }};
  BridgeUpdateCheck() { extra_env = {"OSTREL_UPDATE_BASE_URL=" + manifests.url(), "OSTREL_UPDATE_PUBKEY=key"}; }
};

TEST_F(BridgeUpdateCheck, ThePagesCheckFindsTheUpdate) {
  auto r = invoke("plugin:updater|check", json::object(), "main");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"]["version"], "9.9.9");
  EXPECT_EQ(r["value"]["body"], "n");
  EXPECT_EQ(invoke("plugin:updater|check", json::object(), "notes")["ok"], false);
}

// A recording of the real program on a private sound server, under strace: what reaches the disk
// is seen from outside the process, in the order the system saw it.
struct BridgeRecordingUnderTrace : BridgeTest {
  testsupport::PulseServer pulse;
  std::filesystem::path trace;
  BridgeRecordingUnderTrace() : trace(dir.path() / "trace") {
    // Only these calls stop the program (seccomp), so it records at its own pace.
    runner = {"/usr/bin/strace",
              "-f",
              "--seccomp-bpf",
              "-qq",
              "-ttt",
              "-y",
              "-s",
              "0",
              "-e",
              "signal=none",
              "-e",
              "trace=fsync,fdatasync,write,pwrite64",
              "-o",
              trace.string()};
    extra_args = {"--audio"};
    extra_env = {"PULSE_SERVER=unix:" + pulse.socket()};
  }
  // Ends the bridge (strace's child) and then strace, whose trace is then complete.
  void end_program() {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) kill(child, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // One traced call: when it began (seconds since 1970), its name and the file it was given.
  struct Call {
    double at;
    std::string name, file;
  };
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      long tid;
      Call c;
      std::string rest;
      if (!(l >> tid >> c.at >> rest)) continue;
      const auto paren = rest.find('(');
      if (paren == std::string::npos || rest.starts_with("<...")) continue;  // a resumed call began earlier
      c.name = rest.substr(0, paren);
      const auto open = line.find('<'), close = line.find('>', open);
      if (open == std::string::npos || close == std::string::npos) continue;
      c.file = line.substr(open + 1, close - open - 1);
      out.push_back(std::move(c));
    }
    return out;
  }
};

TEST_F(BridgeRecordingUnderTrace, TheWavFilesReachTheDiskWhileRecordingAndBeforeTheRowIsFinished) {
  ASSERT_TRUE(pulse.ok());
  const auto tone = (pulse.dir() / "tone.wav").string();
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + tone + "' synth 20 sine 440 vol 0.1").c_str()), 0);
  pulse.play("micsink", tone);
  auto started = invoke("start_recording", {{"micMuted", false}, {"speakerMuted", false}}, "main");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"];
  std::this_thread::sleep_for(std::chrono::seconds(8));
  auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  const double stop_sent = wall();
  ASSERT_EQ(invoke("stop_recording", json::object(), "main")["ok"], true);
  bool finished = false;
  for (int i = 0; i < 100 && !finished; ++i) {
    auto row = invoke("get_recording", {{"id", id}}, "main");
    finished = row["value"].is_object() && !row["value"]["record_end"].is_null();
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(finished);
  end_program();

  const auto all = calls();
  const std::string folder = (dir.path() / "data" / "com.ostrel.recorder" / "recordings" / id).string();
  bool folder_synced = false;
  std::vector<double> row_writes;
  for (const auto& c : all) {
    folder_synced = folder_synced || (c.name == "fsync" && c.file == folder);
    if ((c.name == "pwrite64" || c.name == "write") && c.file.ends_with("-wal") && c.at > stop_sent)
      row_writes.push_back(c.at);
  }
  EXPECT_TRUE(folder_synced) << "the recording's folder was never synced";
  ASSERT_FALSE(row_writes.empty()) << "no database write after the stop was seen";
  for (const char* name : {"mixed_audio.wav", "mixed_audio_f32.wav"}) {
    SCOPED_TRACE(name);
    const std::string file = folder + "/" + name;
    std::vector<double> writes, syncs;
    for (const auto& c : all) {
      if (c.file != file) continue;
      if (c.name == "fdatasync") syncs.push_back(c.at);
      if (c.name == "write" || c.name == "pwrite64") writes.push_back(c.at);
    }
    ASSERT_FALSE(writes.empty());
    ASSERT_FALSE(syncs.empty()) << "never synced";
    // While recording, at most about the sync period (2 s, checked at the files' flushes) passes
    // between two syncs.
    double last = writes.front();
    for (double s : syncs) {
      if (s > stop_sent) break;
      EXPECT_LT(s - last, 3.5) << "the data stayed unsynced for " << s - last << " s";
      last = s;
    }
    EXPECT_LT(stop_sent - last, 3.5);
    // Everything written was synced, and before the stop wrote the finished row.
    EXPECT_GT(syncs.back(), writes.back());
    EXPECT_LT(syncs.back(), row_writes.front());
  }
}

}  // namespace
