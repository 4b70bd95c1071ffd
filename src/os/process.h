// Child programs: argv arrays through posix_spawnp (no shell), standard input from /dev/null (or a
// pipe carrying the given input), no other descriptor of this process inherited, every child
// awaited or reaped. Also the replacement of this process by a new run, and the system opener for
// files, folders and URLs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

namespace os {

struct RunResult {
  // The exit status when the child exited normally; -1 when it was killed by a signal (including
  // the kill after the time limit).
  int exit_status = -1;
  int term_signal = 0;  // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string output;  // what the child wrote to its standard output
  std::string error;   // what it wrote to its standard error
};

// Starts argv[0] (looked up in PATH) with standard input, output and error on /dev/null and does
// not wait for it; a reaper thread collects its exit status. Returns the child's pid. Throws
// core::Error with the system's text when the program cannot be started.
int spawn_detached_reaped(const std::vector<std::string>& argv);

// Runs argv[0] (looked up in PATH), collects its output and waits for it at most `timeout`; a child
// still running then is killed and reaped. Throws core::Error when it cannot be started.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A child whose standard output is read line by line while it runs.
struct StreamOptions {
  // Variables set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Each line of standard output without its line feed (a last line without one included), as
  // soon as it is complete. Returning false stops reading: the output pipe is closed.
  std::function<bool(std::string_view line)> on_line;
  // Standard error is drained throughout; only its last this-many bytes are kept.
  std::size_t error_tail = 64 * 1024;
  // When not empty, written to the child's standard input through a pipe, which is then closed;
  // text that must not show in the child's command line (/proc/<pid>/cmdline is readable by every
  // account) or is too long for it goes here. Empty: standard input is /dev/null.
  std::string input;
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};
};

// Runs argv[0] (a path, or looked up in PATH) as `run` does, handing its output to `on_line`
// instead of collecting it; `output` of the result stays empty. Throws core::Error when it cannot
// be started.
RunResult run_streaming(const std::vector<std::string>& argv, const StreamOptions& options);

// Marks every descriptor above standard error close-on-exec, so that an exec hands none of them on.
void close_on_exec_above_stderr();

// Replaces this process with `exe` run with `argv` (argv[0] first; `exe` alone when empty), after
// close_on_exec_above_stderr: the new run starts with standard input, output and error only, and
// finds none of this run's sockets, locks or pipes held. Returns only when the exec failed, with
// errno set.
void replace_process(const std::string& exe, const std::vector<std::string>& argv);

// replace_process with this process's own executable file, by its path, so that the new run keeps
// its name (running /proc/self/exe would name the process "exe"); an executable replaced by an
// update is run from the path it had.
void replace_with_self(const std::vector<std::string>& argv);

// The children this process has from before it started, reaped as they end: a run that replaced
// itself through replace_process leaves its own children (its web processes, which end once the
// exec has closed their connections) to the new run, and nothing else waits for them. Those whose
// command name begins with `end_prefix` (when not empty) and that still run after `grace` are sent
// SIGTERM, and SIGKILL after as long again. Call once, first thing, before this run starts any
// child of its own; the waiting goes on in a thread of its own. Returns how many there were.
std::size_t reap_inherited_children(std::string_view end_prefix, std::chrono::milliseconds grace);

// Opens a file, folder or URL with the desktop's default handler ("xdg-open"), started without a
// shell and reaped in the background; returns its process id. Throws core::Error. The one opener:
// callers apply their own rule to what they open first (window::check_web_url for web addresses).
int open_with_system(const std::string& target);

// Shows `file` selected in the file manager (org.freedesktop.FileManager1.ShowItems over the session
// bus); when no file manager answers, opens the folder that holds it with the desktop's program for
// folders. Throws core::Error, also when the desktop names no such program.
void reveal_in_file_manager(const std::string& file);

// "file://" URL of an absolute path, with every byte outside the unreserved set percent-encoded.
std::string file_url(const std::string& absolute_path);

}  // namespace os
