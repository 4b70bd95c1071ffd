/*
 * Turns the text files and descriptor links under a process-file-system root into process names,
 * link targets and socket records. A file or folder that can't be opened yields an empty string or
 * list rather than an error, so a process that ends in the middle of a scan simply drops out. Only
 * processes() keeps state between calls: a cache of names behind a mutex, filled through
 * process_name(). The inode that udp_sockets() reports is the number inside the "socket:[...]"
 * targets that any_fd() hands out, and a caller joins the two to find a socket's owner.
 */
#include "meeting_detector/proc.h"

#include "core/utf8.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace meeting_detector::proc {

namespace {

// Reads to the end in blocks instead of asking for the size first, because files under /proc
// report a size of zero. Missing, unreadable and empty files all give an empty string.
std::string read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The empty string is refused, so what passes holds at least one digit; this is what keeps ".",
// "self" and "net" out of the process list.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Numeric entries of a folder, ascending.
std::vector<long> numeric_entries(const std::string& dir) {
  std::vector<long> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d))
    if (all_digits(e->d_name)) out.push_back(std::strtol(e->d_name, nullptr, 10));
  ::closedir(d);
  // readdir promises no order, while callers rely on ascending pids and descriptors.
  std::sort(out.begin(), out.end());
  return out;
}

// Numeric entries of a folder with their inode numbers, ascending.
std::vector<std::pair<long, ino_t>> numeric_entries_with_inodes(const std::string& dir) {
  std::vector<std::pair<long, ino_t>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d))
    if (all_digits(e->d_name)) out.emplace_back(std::strtol(e->d_name, nullptr, 10), e->d_ino);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string address(const std::string& hex, bool v6) {
  auto colon = hex.find(':');
  if (colon == std::string::npos) return {};
  auto port = std::strtoul(hex.c_str() + colon + 1, nullptr, 16);
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    // An IPv6 address is four words of eight hex digits, so the colon must stand at 32 for the
    // substr calls below to cut whole words.
    if (colon != 32) return {};
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      // Each 32-bit word is printed in the kernel's byte order.
      auto w = static_cast<std::uint32_t>(std::strtoul(hex.substr(std::size_t(i) * 8, 8).c_str(), nullptr, 16));
      std::memcpy(a.s6_addr + i * 4, &w, 4);
    }
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  in_addr a{};
  a.s_addr = static_cast<std::uint32_t>(std::strtoul(hex.substr(0, colon).c_str(), nullptr, 16));
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

// A field without a colon counts as port zero, so a malformed remote end is left out like that of
// an unconnected socket.
bool zero_port(const std::string& hex) {
  auto colon = hex.find(':');
  return colon == std::string::npos || std::strtoul(hex.c_str() + colon + 1, nullptr, 16) == 0;
}

}  // namespace

std::vector<pid_t> pids(const std::string& root) {
  std::vector<pid_t> out;
  for (long p : numeric_entries(root)) out.push_back(static_cast<pid_t>(p));
  return out;
}

std::string process_name(const std::string& root, pid_t pid) {
  const auto base = root + "/" + std::to_string(pid);
  auto comm = read_small(base + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // The kernel cuts comm to 15 bytes, so only a name of exactly that length may be incomplete.
  // "chromium-browse" is completed to "chromium-browser" from the first argument, while
  // "teams-for-linux" has 15 bytes by itself and stays.
  if (comm.size() == 15) {
    auto cmdline = read_small(base + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes; without one, find gives npos and the whole
    // text is taken.
    std::string arg0 = cmdline.substr(0, cmdline.find('\0'));
    auto slash = arg0.rfind('/');
    std::string name = slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
    // The prefix test keeps comm when the first argument names something else, as when a process
    // has renamed itself.
    if (name.size() > comm.size() && name.compare(0, comm.size(), comm) == 0) comm = name;
  }
  return core::utf8::to_lossy(comm);
}

std::vector<Process> processes(const std::string& root, std::chrono::milliseconds refresh) {
  using Clock = std::chrono::steady_clock;
  struct Known {
    ino_t entry;
    std::string name;
    Clock::time_point read_at;
  };
  // One cache per folder (tests use folders of their own), each process's entry kept only while
  // the process is listed; never destroyed, so a pass still running at exit finds it whole.
  struct Caches {
    std::mutex mutex;
    std::map<std::string, std::unordered_map<pid_t, Known>> by_root;
  };
  static auto& caches = *new Caches;
  auto listed = numeric_entries_with_inodes(root);
  const auto now = Clock::now();
  // The folder is listed before the lock is taken, but names are read under it, so a second caller
  // waits and then finds them cached.
  std::lock_guard lock(caches.mutex);
  auto& known = caches.by_root[root];
  std::unordered_map<pid_t, Known> kept;
  kept.reserve(listed.size());
  std::vector<Process> out;
  out.reserve(listed.size());
  for (auto [p, entry] : listed) {
    const auto pid = static_cast<pid_t>(p);
    auto it = known.find(pid);
    // The inode tells a reused pid from the process that had it before. With a refresh of zero
    // each name is read anew on every call.
    if (it == known.end() || it->second.entry != entry || now - it->second.read_at >= refresh) {
      auto name = process_name(root, pid);
      if (name.empty()) continue;  // gone meanwhile
      it = known.insert_or_assign(pid, Known{entry, std::move(name), now}).first;
    }
    // The name is copied here before the next line moves the entry away; the two must stay in this
    // order.
    out.push_back({pid, it->second.name});
    kept.emplace(pid, std::move(it->second));
  }
  // Replacing the whole map is what forgets ended processes, since only pids listed in this pass
  // were moved to kept.
  known = std::move(kept);
  return out;
}

bool any_fd(const std::string& root, pid_t pid, const std::function<bool(const std::string&)>& f) {
  const auto dir = root + "/" + std::to_string(pid) + "/fd/";
  char target[4096];
  // A descriptor folder that may not be opened, as for another user's process, gives no entries
  // and so the answer false.
  for (long fd : numeric_entries(dir)) {
    // readlink writes no terminating NUL, so the string is built from the returned length. A
    // descriptor closed since the listing gives -1 and is passed over.
    auto n = ::readlink((dir + std::to_string(fd)).c_str(), target, sizeof target);
    if (n > 0 && f(std::string(target, static_cast<std::size_t>(n)))) return true;
  }
  return false;
}

std::vector<UdpSocket> udp_sockets(const std::string& root) {
  std::vector<UdpSocket> out;
  for (bool v6 : {false, true}) {
    // A system without IPv6 has no udp6 file; the empty text then yields no lines.
    std::istringstream in(read_small(root + (v6 ? "/net/udp6" : "/net/udp")));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, skip, inode;
      f >> sl >> local >> remote;
      for (int i = 0; i < 6; ++i) f >> skip;  // st, queues, timer, retransmits, uid, timeout
      f >> inode;
      // A line with too few fields fails the extraction above and is skipped.
      if (!f) continue;
      UdpSocket s;
      s.inode = std::strtoull(inode.c_str(), nullptr, 10);
      s.addresses = address(local, v6);
      if (!zero_port(remote)) s.addresses += "->" + address(remote, v6);
      if (s.inode != 0 && !s.addresses.empty()) out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace meeting_detector::proc
