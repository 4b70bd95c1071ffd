// The process file system as the probes read it: processes with their names, the targets of a
// process's open descriptors and the UDP sockets of /proc/net.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace meeting_detector::proc {

// Every process id under `root`, ascending.
std::vector<pid_t> pids(const std::string& root);

// A process's name: its "comm", or, when that may be cut short (15 bytes), the base name of its
// first argument when that begins with it. Lossy UTF-8; empty when the process is gone.
std::string process_name(const std::string& root, pid_t pid);

struct Process {
  pid_t pid;
  std::string name;  // as `process_name` reads it
};

// Every process under `root` with its name, ascending by pid. A name is read once per process and
// kept, by pid and the identity of the process's entry under `root` (a later process given the
// same pid has an entry of its own), then read again once it is older than `refresh`, so that a
// process that has since become another program (exec, a new name) is seen as that within that
// time. Safe to call from several threads at once.
std::vector<Process> processes(const std::string& root, std::chrono::milliseconds refresh);

// Calls `f(target)` for the target of each open descriptor of `pid`, in descriptor order; stops
// when `f` answers true, and answers whether it did.
bool any_fd(const std::string& root, pid_t pid, const std::function<bool(const std::string&)>& f);

struct UdpSocket {
  std::uint64_t inode = 0;
  // "127.0.0.1:8801", with "->addr:port" when connected; IPv6 addresses in brackets.
  std::string addresses;
};

// The UDP sockets of net/udp and net/udp6 under `root`.
std::vector<UdpSocket> udp_sockets(const std::string& root);

}  // namespace meeting_detector::proc
