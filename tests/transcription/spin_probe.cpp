// spin_probe <word>: starts as the program does, then writes the OpenMP runtime's settings as it
// read them (to standard error) and, on standard output, the word, what the environment still
// holds of the spin and the process's name.
#include "transcription/compute_threads.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  transcription::bound_compute_thread_spin(argv);
  omp_display_env(1);
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  const char* own = std::getenv("OSTREL_OWN_GOMP_SPINCOUNT");
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  std::printf("word=%s spin=%s own=%s name=%s\n", argc > 1 ? argv[1] : "", spin ? spin : "none", own ? own : "none",
              name.c_str());
  return 0;
}
