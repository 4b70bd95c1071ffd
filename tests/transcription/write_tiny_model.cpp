// write_tiny_model <file>: writes the tests' tiny speech model (it hears " hello" in any input of
// 2000 samples or more), for tests outside C++ that run the real transcription service.
#include "tiny_model.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_tiny_model <file>\n");
    return 2;
  }
  try {
    testmodel::write_model(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
