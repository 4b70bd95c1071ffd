// A shell for the benchmarks that run commands without windows: events go nowhere and main-thread
// work runs on the calling thread.
#pragma once

#include "core/app.h"

namespace bench {

class NullShell : public core::Shell {
 public:
  void emit(const std::string&, const core::json&) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override {}
};

}  // namespace bench
