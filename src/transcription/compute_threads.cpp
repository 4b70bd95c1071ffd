#include "transcription/compute_threads.h"

#include "os/process.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace transcription {

namespace {

constexpr const char* kSpin = "GOMP_SPINCOUNT";
constexpr const char* kSpinRounds = "10000";
// Set beside the spin by the program itself, so that the started program knows the spin is its own.
constexpr const char* kOwnSpin = "OSTREL_OWN_GOMP_SPINCOUNT";

}  // namespace

void bound_compute_thread_spin(char** argv) {
  if (std::getenv(kOwnSpin)) {
    unsetenv(kSpin);
    unsetenv(kOwnSpin);
    return;
  }
  if (std::getenv(kSpin) || std::getenv("OMP_WAIT_POLICY") || !argv || !argv[0]) return;
  setenv(kSpin, kSpinRounds, 1);
  setenv(kOwnSpin, "1", 1);
  std::vector<std::string> args;
  for (char** a = argv; *a; ++a) args.emplace_back(*a);
  os::replace_with_self(args);
  unsetenv(kSpin);
  unsetenv(kOwnSpin);
}

}  // namespace transcription
