// Stand-ins for other programs in the probe tests: a forked process with a chosen name that holds
// a UDP socket or a file open, and a private Xvfb server.
#pragma once

#include "support/spawn.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace mdtest {

// What a helper holds.
struct Hold {
  int port = 0;       // a socket bound to this port on the loopback address
  bool ipv6 = false;  // bound to ::1 instead of 127.0.0.1
  bool tcp = false;   // a TCP socket instead of a UDP one
  std::string file;   // a file held open for reading
};
inline Hold udp(int port) { return {port, false, false, {}}; }
inline Hold udp6(int port) { return {port, true, false, {}}; }
inline Hold tcp(int port) { return {port, false, true, {}}; }
inline Hold open_file(std::string path) { return {0, false, false, std::move(path)}; }

// A child process named `name` (its comm) that holds what it is asked to and waits to be killed.
class Helper {
 public:
  explicit Helper(const std::string& name, const Hold& hold = Hold());
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

using testsupport::spawn;
void kill_and_reap(pid_t pid);

// Xvfb on a display number it chooses itself; stopped by its pid.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // The clients connected to the server now, as the server holds them (its open sockets).
  int clients() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace mdtest
