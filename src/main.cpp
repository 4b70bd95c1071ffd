#include "lib/run.h"
#include "transcription/compute_threads.h"

int main(int, char** argv) {
  transcription::bound_compute_thread_spin(argv);
  return ostrel::run();
}
