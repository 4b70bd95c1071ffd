// The library's boundary: three C functions over one process-wide capture object on PulseAudio,
// logging to the system log.
#define SYSCAP_BUILDING
#include "syscap.h"

#include "syscap/core/capture.h"
#include "syscap/pulse/pulse_services.h"

#include <syslog.h>

namespace {

class SystemLog final : public syscap::LogSink {
 public:
  void log(syscap::LogLevel level, const std::string& message) override {
    const int priority = level == syscap::LogLevel::error ? LOG_ERR : level == syscap::LogLevel::info ? LOG_INFO : LOG_NOTICE;
    syslog(LOG_USER | priority, "%s", message.c_str());
  }
};

// Created on first use and never destroyed: a stream's delivery thread may still call into it
// while the process exits. The library is linked with -z nodelete, so dlclose leaves it loaded.
syscap::Syscap& shared() {
  static syscap::Syscap* const instance =
      new syscap::Syscap(syscap::make_pulse_services(), std::make_shared<SystemLog>());
  return *instance;
}

}  // namespace

extern "C" {

int32_t sck_start(int32_t sample_rate) {
  try {
    return shared().start(sample_rate);
  } catch (...) {
    return -1;
  }
}

int32_t sck_read(float* dest, int32_t max_count) {
  try {
    return shared().read(dest, max_count);
  } catch (...) {
    return 0;
  }
}

int32_t sck_stop(void) {
  try {
    shared().stop();
  } catch (...) {
    // The C interface throws nothing, and a capture that cannot stop has nothing left to give.
  }
  return 0;
}

}  // extern "C"
