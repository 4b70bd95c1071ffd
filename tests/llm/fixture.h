// The assistant's tests: a test application with every command installed, the stand-in runner's
// script and argument files, and helpers for the recorded events.
#pragma once

#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "llm/inference.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace llm_test {

namespace fs = std::filesystem;
using core::json;

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The whole file in one read (the large-history tests read files of over 100 MB); empty when there
// is none.
inline std::string read(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return {};
  std::string text(size, '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

struct Fixture : testsupport::CommandCalls<Fixture> {
  Fixture() {
    ostrel::register_commands(d);
    llm::inference::unload_model();
    setenv("LLAMA_STANDIN_SCRIPT", script().c_str(), 1);
    setenv("LLAMA_STANDIN_ARGS", args_file().c_str(), 1);
  }
  ~Fixture() {
    llm::inference::unload_model();
    unsetenv("LLAMA_STANDIN_SCRIPT");
    unsetenv("LLAMA_STANDIN_ARGS");
  }
  fs::path llm_dir() const { return t.app_data() / "models" / "llm"; }
  fs::path recording(const std::string& id) const { return t.app_data() / "recordings" / id; }
  fs::path script() const { return t.dir.path() / "script.txt"; }
  fs::path args_file() const { return t.dir.path() / "args.bin"; }
  // The stand-in's script, one directive per line.
  void play(const std::string& directives) { write(script(), directives); }
  // The prompt the stand-in read from its standard input.
  std::string runner_prompt() const {
    auto args = runner_args();
    return args.empty() ? std::string() : args.back();
  }
  // The arguments the stand-in was given, in order, then the prompt it read.
  std::vector<std::string> runner_args() const {
    std::vector<std::string> out;
    std::string all = read(args_file()), cur;
    for (char c : all) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  // An installed model file and the switch on.
  fs::path install_model(const std::string& name = "Llama-3.2-1B-Instruct-Q8_0.gguf") {
    write(llm_dir() / name, "GGUF");
    return llm_dir() / name;
  }
  void enable() { EXPECT_TRUE(call("set_llm_enabled", {{"enabled", true}}).ok); }
  // The payloads of one event, in order.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (auto& e : t.shell->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
};

}  // namespace llm_test
