// The probes that read the process file system: camera, running applications and UDP traffic.
#include "core/log.h"
#include "meeting_detector/log.h"
#include "meeting_detector/probes.h"
#include "meeting_detector/proc.h"
#include "meeting_detector/rules.h"

#include <fmt/ranges.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace meeting_detector {

namespace {

// The paths are later compared as text with descriptor targets, which the kernel gives resolved,
// so the pattern has to match the device nodes themselves and not symbolic links to them.
std::set<std::string> camera_devices(const std::string& pattern) {
  std::set<std::string> out;
  // Zeroed so that globfree has nothing to release when glob fails early.
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.insert(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

}  // namespace

// Built on the first call and shared by reference from then on; the language makes that first call
// thread-safe.
const ProbeConfig& default_config() {
  static const ProbeConfig c;
  return c;
}

bool is_camera_in_use(const ProbeConfig& c) {
  // No device, nothing to hold open: the descriptor scan is skipped.
  auto devices = camera_devices(c.camera_glob);
  const pid_t self = ::getpid();
  for (pid_t pid : devices.empty() ? std::vector<pid_t>{} : proc::pids(c.proc)) {
    // A camera held by this program itself does not count.
    if (pid == self) continue;
    std::string device;
    bool held = proc::any_fd(c.proc, pid, [&](const std::string& target) {
      if (!devices.count(target)) return false;
      // Kept for the log line, as any_fd answers only whether some target was accepted.
      device = target;
      return true;
    });
    if (held) {
      log()->info("[MeetingDetect] Camera active: {} held by {} (pid {})", device,
                  core::log_text(proc::process_name(c.proc, pid)), pid);
      return true;
    }
  }
  log()->debug("[MeetingDetect] Camera not detected as active");
  return false;
}

std::vector<std::string> get_running_meeting_apps(const ProbeConfig& c) {
  std::vector<std::string> names;
  // MeetingApp::matches expects a lower-cased name, so each name is lowered once here and not
  // again for every application.
  for (auto& p : proc::processes(c.proc, c.name_refresh)) names.push_back(lower(p.name));
  std::vector<std::string> found;
  // Looping over the table on the outside gives the result in table order, with an application
  // listed once however many processes it runs.
  for (const auto& app : meeting_apps())
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return app.matches(n); }))
      found.emplace_back(app.display_name);
  std::vector<std::string> shown;
  for (const auto& f : found) shown.push_back("\"" + f + "\"");
  log()->debug("[MeetingDetect] Running meeting apps: [{}]", fmt::join(shown, ", "));
  return found;
}

// Works in three steps: pick the sockets on known media ports, find the processes holding them by
// inode, then choose the platform by table order. A socket counts only when its holder is a
// meeting application or a browser.
std::optional<std::string> detect_meeting_network(const ProbeConfig& c) {
  // Sockets whose addresses hold a media port of some platform; without one, no process is read.
  auto holds = [](const std::string& addresses, std::uint16_t port) {
    // The text holds the local end and, when connected, the remote one, so a media port on either
    // side is enough.
    return addresses.find(":" + std::to_string(port)) != std::string::npos;
  };
  // Keyed by inode, so a socket that fits several rows, such as one on port 3478 (Zoom and
  // Microsoft Teams), is stored once.
  std::unordered_map<std::uint64_t, std::string> candidates;
  for (auto& s : proc::udp_sockets(c.proc))
    for (const auto& row : platform_ports())
      for (auto port : row.ports)
        if (holds(s.addresses, port)) candidates.emplace(s.inode, s.addresses);
  struct Line {
    std::string addresses;
    bool meeting_process;
  };
  // One line per descriptor of a candidate socket, in process and descriptor order, as `lsof`
  // lists them; the whole process name counts, not a cut of it.
  std::vector<Line> lines;
  for (pid_t pid : candidates.empty() ? std::vector<pid_t>{} : proc::pids(c.proc)) {
    // Filled at the first candidate socket of this process, so its name is read at most once, and
    // not at all for a process without one.
    std::optional<bool> meeting;
    proc::any_fd(c.proc, pid, [&](const std::string& target) {
      if (target.rfind("socket:[", 0) != 0) return false;
      // Skips the 8 characters of "socket:["; the number ends at the closing bracket, so
      // "socket:[48213]" gives 48213.
      auto it = candidates.find(std::strtoull(target.c_str() + 8, nullptr, 10));
      if (it == candidates.end()) return false;
      if (!meeting) {
        auto name = proc::process_name(c.proc, pid);
        meeting = match_meeting_app(name).has_value() || is_browser(name);
      }
      lines.push_back({it->second, *meeting});
      // Answering false keeps the scan going, so that further candidate sockets of the same
      // process are collected too.
      return false;
    });
  }
  // Rows come before lines, so table order outranks process order: a browser on port 3478 is
  // reported as Zoom, whose row is first.
  for (const auto& row : platform_ports())
    for (const auto& line : lines)
      for (auto port : row.ports)
        if (line.meeting_process && holds(line.addresses, port)) {
          log()->info("[MeetingDetect] Network: Found {} UDP traffic on port {} (active call)", row.platform, port);
          return std::string(row.platform);
        }
  log()->debug("[MeetingDetect] No UDP meeting traffic detected");
  return std::nullopt;
}

}  // namespace meeting_detector
