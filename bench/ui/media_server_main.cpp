// The program's media server on its own, for the first-play benchmark (bench/ui/first_play.sh):
// serves the folder given on the command line, prints the base address on one line, and runs
// until its standard input ends.
//   bench_media_server <folder>
#include "shell/media_server.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_media_server <folder>\n";
    return 2;
  }
  shell::MediaServer server(argv[1], "null");
  std::cout << server.base() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
