// Virtual devices for recordings without a sound server: a microphone playing a 440 Hz tone and
// the default output playing 1000 Hz, both at 0.1.
#pragma once

#include "audio/platform/virtual_host.h"

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace testsupport {

inline std::shared_ptr<audio::platform::VirtualHost> studio() {
  using namespace audio::platform;
  auto h = VirtualHost::create(true);
  h->add_device({.uid = "mic", .name = "Desk Mic", .config = {48000, 1, SampleFormat::F32},
                 .source = sine_source(440, 48000, 0.1f)});
  h->set_default_input("mic");
  h->add_device({.uid = "spk", .name = "Speakers", .input = false, .output = true, .config = {48000, 2, SampleFormat::F32},
                 .source = sine_source(1000, 48000, 0.1f)});
  h->set_default_output("spk");
  return h;
}

}  // namespace testsupport

#pragma GCC diagnostic pop
