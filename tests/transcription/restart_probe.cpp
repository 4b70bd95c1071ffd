// A run that starts the transcription service on 8765 as a recording's start does and then replaces
// itself with a new run, as a restart does, while its runtime and the listener are still up. The
// new run prints every descriptor above standard error that it started with, starts the service
// again and ends with status 0 when that serves "/health" on 8765.
//   restart_probe <app data folder>          the first run
//   restart_probe <app data folder> again    the new run
#include "ws_client.h"

#include "os/process.h"
#include "support/open_fds.h"
#include "support/test_app.h"
#include "transcription/server.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace ts = transcription::server;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool again = argc > 2 && std::string(argv[2]) == "again";
  if (again) {
    // Before anything of this run opens a descriptor of its own.
    std::printf("inherited:\n%s", testsupport::fds_above_stderr(testsupport::open_fds()).c_str());
  }
  const std::filesystem::path data = argv[1];
  auto rt = std::make_shared<runtime::Runtime>(runtime::kDefaultWorkers, 2);
  auto app = core::App::create({rt, std::make_shared<testsupport::FakeShell>(), [data] { return data; }});
  auto srv = rt->block_on(ts::start_transcription_service(app));
  const bool served =
      srv && testws::http_status(testws::http_request(
                 ts::kDefaultPort, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) == 200;
  std::printf("%s run: %s\n", again ? "new" : "first", served ? "served" : "not served");
  std::fflush(stdout);
  if (!served) return 1;
  if (again) return 0;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  os::replace_process(exe, {argv[0], argv[1], "again"});
  std::perror("exec");
  return 3;
}
