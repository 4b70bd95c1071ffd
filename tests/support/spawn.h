// Starting helper programs from tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] from PATH with standard input and error on /dev/null (and standard output too
// when `quiet_stdout`); -1 when it cannot start. The caller stops and reaps the child.
pid_t spawn(std::vector<std::string> argv, bool quiet_stdout = false);

}  // namespace testsupport
