// The token store's item as another program on the session bus reads it, through secret-tool.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// The output of a shell command.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The secret of the item for service "com.ostrel.recorder", account "auth_tokens"; "" when none.
inline std::string stored_item() {
  return command_output("secret-tool lookup service com.ostrel.recorder account auth_tokens 2>/dev/null");
}

}  // namespace testsupport
