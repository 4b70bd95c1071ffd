// ostrel-bridge: the test-only bridge program. It serves the page on 127.0.0.1 (an ephemeral port,
// printed first as "listening <port>") with the program's own dispatcher behind an HTTP/WebSocket
// transport; window and shell operations go to a fake that records them, so a real browser can
// drive the real native side.
//   ostrel-bridge [--page-dir <dir>] [--audio]
//   ostrel-bridge --list-commands
//   (--list-commands prints {"commands": [every command name of the dispatcher's table],
//   "plugins": ["plugin:<plugin>|<command>" granted to at least one window]} and exits; the page's
//   tests compare it with the page's own list)
//   (--audio records with the real audio engine on the PulseAudio server of PULSE_SERVER; without
//   it a recording start captures nothing)
//   (OSTREL_UPDATE_BASE_URL, OSTREL_UPDATE_PUBKEY, OSTREL_UPDATE_INSTALL_PATH and
//   OSTREL_UPDATE_CURRENT_VERSION in its environment replace the build's updater settings)
//   Every request names this server as its Host ("127.0.0.1:<port>" or "localhost:<port>"), sends
//   no Origin but this server's, and carries this run's secret as the header X-Ostrel-Token: the
//   value of OSTREL_BRIDGE_TOKEN when set, else a random one. Where a browser cannot set a header,
//   the query parameter "token" of a GET (a page's address, an asset) or, for the event socket, the
//   subprotocol "ostrel-token.<token>" carries it. The page's own files need no secret; a page
//   document asked for with it has it in <meta name="ostrel-bridge-token">.
//   POST /invoke {"cmd","args","label"}      -> {"ok":true,"value":...} | {"ok":false,"error":"..."}
//   GET  /events?label=<label> (WebSocket)   <- {"event","payload"}; send {"ready":true} first
//   GET  /__fake/log                          -> the fake's record
//   GET  /asset/<absolute path>               -> a file of the recordings folder (the asset protocol)
//   GET  /<path>                              -> the page's files
#include "audio/fsm/session.h"
#include "bridge_server.h"
#include "core/log.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "shell/permissions.h"
#include "state/app_state.h"
#include "transcription/compute_threads.h"
#include "updater/updater.h"
#include "window/window.h"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <random>

using tcp = asio::ip::tcp;
using core::json;
using namespace bridge;

namespace {

const auto& log() { return core::module_logger<"bridge">(); }

class NoAudioEngine : public state::SessionMachine {
 public:
  runtime::Awaitable<void> handle(state::SessionEvent) override { co_return; }
  state::SessionState state() const override { return state::SessionState::Idle; }
};

// Tests point the updater at their own manifest server, key and install location.
void use_test_updater_settings(const core::AppHandle& app) {
  auto cfg = updater::build_config();
  bool any = false;
  auto take = [&any](const char* name, auto& field) {
    if (const char* v = std::getenv(name); v && *v) {
      field = v;
      any = true;
    }
  };
  take("OSTREL_UPDATE_BASE_URL", cfg.base_url);
  take("OSTREL_UPDATE_PUBKEY", cfg.pubkey);
  take("OSTREL_UPDATE_INSTALL_PATH", cfg.install_path);
  take("OSTREL_UPDATE_CURRENT_VERSION", cfg.current_version);
  if (any) app->manage(std::make_shared<updater::Config>(cfg));
}

// The names the page may call, for the page's list of commands to be compared with.
json command_list() {
  json commands = json::array();
  for (const auto& c : dispatch::command_table()) commands.push_back(std::string(c.name));
  json plugins = json::array();
  for (const auto& g : shell::permission_table())
    if (!g.labels.empty())
      for (const auto& c : g.commands) plugins.push_back("plugin:" + g.plugin + "|" + c);
  return json{{"commands", std::move(commands)}, {"plugins", std::move(plugins)}};
}


// This run's secret: OSTREL_BRIDGE_TOKEN, else 32 random hex digits. It goes into a header, a
// subprotocol and the page's markup, so it holds only letters, digits and "-._~"; empty when the
// variable holds anything else.
std::string run_token() {
  if (const char* v = std::getenv("OSTREL_BRIDGE_TOKEN"); v && *v) {
    std::string t = v;
    for (unsigned char c : t)
      if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return "";
    return t;
  }
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", rd());
    t += part;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // The same compute threads as the program's.
  transcription::bound_compute_thread_spin(argv);
  core::init_logging();
  std::string page_dir;
  bool real_audio = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--page-dir" && i + 1 < argc) {
      page_dir = argv[++i];
    } else if (a == "--audio") {
      real_audio = true;
    } else if (a == "--list-commands") {
      std::cout << command_list().dump() << "\n";
      return 0;
    } else {
      std::cerr << "usage: ostrel-bridge [--page-dir <dir>] [--audio] | --list-commands\n";
      return 2;
    }
  }
  auto rt = std::make_shared<runtime::Runtime>();
  Server s;
  try {
    s.page = page_dir.empty() ? shell::PageBundle::embedded() : shell::PageBundle::from_dir(page_dir);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  s.shell = std::make_shared<BridgeShell>();
  s.windows = std::make_shared<window::FakeWindowSystem>();
  s.app = core::App::create({rt, s.shell, {}});
  use_test_updater_settings(s.app);
  auto dispatcher = std::make_shared<dispatch::Dispatcher>(s.app);
  ostrel::register_commands(*dispatcher);
  s.app->manage(dispatcher);
  s.app->manage<window::WindowSystem>(s.windows);
  shell::Bridge::Hooks hooks;
  auto bs = s.shell;
  hooks.ready = [bs](const std::string& id) { bs->set_ready(id); };
  hooks.emit_to = [bs](const std::string& label, const std::string& event, const json& payload) {
    bs->emit_to(label, event, payload);
  };
  s.bridge = std::make_unique<shell::Bridge>(s.app, dispatcher, hooks);
  ostrel::install_plugins(*s.bridge);

  s.windows->build(window::main_window_spec());
  state::SessionMachineFactory engine = [](const core::AppHandle&) { return std::make_unique<NoAudioEngine>(); };
  if (real_audio) engine = audio::fsm::make_session_machine;
  ostrel::setup(s.app, engine,
                ostrel::shell_setup_hooks(s.windows, [bs] { bs->record({{"op", "build_tray"}}); }));

  const std::string token = run_token();
  if (token.empty()) {
    std::cerr << "OSTREL_BRIDGE_TOKEN may hold only letters, digits and -._~\n";
    return 2;
  }
  tcp::acceptor acc(rt->context(), {asio::ip::make_address("127.0.0.1"), 0});
  runtime::close_on_exec(acc);
  const int port = acc.local_endpoint().port();
  s.origin = "http://127.0.0.1:" + std::to_string(port);
  s.authorities = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  s.token = token;
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  log()->info("[Bridge] Serving the page on {}", s.origin);

  rt->block_on([&]() -> runtime::Awaitable<void> {
    for (;;) {
      auto sock = co_await acc.async_accept(asio::use_awaitable);
      runtime::close_on_exec(sock);
      auto* sp = &s;
      runtime::spawn(rt->executor(), [sp, sock = std::make_shared<tcp::socket>(std::move(sock))]() mutable
                                          -> runtime::Awaitable<void> { co_await session(*sp, *sock); });
    }
  });
  return 0;
}

