// A stand-in for llama.cpp's `llama-run` in tests: it checks the command line the runner gives
// it (model path, "-c" N, "--temp" "0.7", "-t" "4"), reads the prompt from standard input as
// llama-run does when that is not a terminal, writes its arguments and then the prompt to the file
// named by LLAMA_STANDIN_ARGS (each followed by a NUL) and plays the script named by
// LLAMA_STANDIN_SCRIPT, one directive per line:
//   out TEXT    writes TEXT and a line feed to standard output ("\e" is ESC, "\r", "\n", "\\")
//   raw TEXT    writes TEXT without a line feed
//   err TEXT    writes TEXT and a line feed to standard error
//   env NAME    writes the variable's value (or "<unset>") as an output line
//   pause MS    waits
//   crash       ends by SIGABRT
//   exit CODE   ends with that status (the default is 0)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'e' ? '\x1b' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

int usage(const char* why) {
  std::fprintf(stderr, "llama-run: %s\n", why);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return usage("expected: MODEL -c N --temp 0.7 -t 4");
  if (std::string(argv[2]) != "-c" || std::string(argv[4]) != "--temp" || std::string(argv[5]) != "0.7" ||
      std::string(argv[6]) != "-t" || std::string(argv[7]) != "4")
    return usage("unexpected options");
  if (std::stoul(argv[3]) < 4096 || std::stoul(argv[3]) > 32768) return usage("context size out of range");
  std::string prompt;
  if (!isatty(STDIN_FILENO)) prompt.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (!std::ifstream(argv[1])) {
    std::fprintf(stderr, "llama-run: failed to load model '%s'\n", argv[1]);
    return 1;
  }
  if (const char* args = std::getenv("LLAMA_STANDIN_ARGS")) {
    std::ofstream a(args, std::ios::binary);
    for (int i = 1; i < argc; ++i) a << argv[i] << '\0';
    a << prompt << '\0';
  }
  const char* script = std::getenv("LLAMA_STANDIN_SCRIPT");
  if (!script) return usage("no script");
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : unescape(line.substr(sp + 1));
    if (cmd == "out") {
      std::cout << arg << '\n' << std::flush;
    } else if (cmd == "raw") {
      std::cout << arg << std::flush;
    } else if (cmd == "err") {
      std::cerr << arg << '\n' << std::flush;
    } else if (cmd == "env") {
      const char* v = std::getenv(arg.c_str());
      std::cout << (v ? v : "<unset>") << '\n' << std::flush;
    } else if (cmd == "pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (cmd == "crash") {
      std::abort();
    } else if (cmd == "exit") {
      return std::stoi(arg);
    }
  }
  return 0;
}
