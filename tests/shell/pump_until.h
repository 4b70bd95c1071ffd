// Pumps the GTK main loop until a condition holds, for tests that drive real windows.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace testsupport {

// Pumps the GTK loop until `done` holds or `limit` passes; false when it timed out.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
