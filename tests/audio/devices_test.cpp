// Device choice and device classification, on the virtual host.
#include "audio/device_heuristics/device_heuristics.h"
#include "audio/device_monitor/device_monitor.h"
#include "audio/platform/virtual_host.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fstream>

using namespace audio;
using platform::VirtualDeviceSpec;
using platform::VirtualHost;

namespace {

// Each device's uid is its name plus "-uid", and the default is looked up by the same rule, so
// `default_in` must be one of the bare names in `inputs`. Passing nullopt sets no default.
std::shared_ptr<VirtualHost> host_with(std::vector<std::string> inputs, std::optional<std::string> default_in,
                                       std::vector<platform::DisplayInfo> displays) {
  auto h = VirtualHost::create();
  for (auto& n : inputs) h->add_device(VirtualDeviceSpec{.uid = n + "-uid", .name = n});
  if (default_in) h->set_default_input(*default_in + "-uid");
  h->set_displays(displays);
  return h;
}

// The flag marks a built-in panel. The lid counts as open while such a panel is listed, and as
// closed when only other displays are.
const std::vector<platform::DisplayInfo> kLidOpen{{"eDP-1", true}, {"HDMI-A-1", false}};
const std::vector<platform::DisplayInfo> kLidClosed{{"HDMI-A-1", false}};

}  // namespace

TEST(DeviceHeuristics, KeywordTests) {
  EXPECT_TRUE(device_heuristics::is_builtin_mic("Microphone"));
  EXPECT_FALSE(device_heuristics::is_builtin_mic("External Microphone"));
  EXPECT_TRUE(device_heuristics::is_builtin_mic("MacBook Pro Microphone"));
  EXPECT_TRUE(device_heuristics::is_builtin_mic("BUILT-IN Audio"));
  EXPECT_TRUE(device_heuristics::is_external_mic("Bluetooth Headset"));
  EXPECT_TRUE(device_heuristics::is_external_mic("Teams Audio Device"));
  // Neither external by keyword nor, as the clamshell row in the next test shows, treated as
  // built-in.
  EXPECT_FALSE(device_heuristics::is_external_mic("Studio Display Microphone"));
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_TRUE(device_heuristics::is_external_mic("ÉLGATO Wave USB"));
  EXPECT_EQ(device_heuristics::to_lower("ÄÖÜ MIC"), "äöü mic");
}

TEST(DeviceHeuristics, Choice) {
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::vector<platform::DisplayInfo> displays;
    std::optional<std::string> want;
  };
  // A `want` of nullopt means no override, so the default input stays. With the lid closed an
  // external name such as "Blue Yeti" wins, then a name that is merely not built-in. "Internal USB
  // Microphone" is passed over although it contains "USB". An empty display list means headless,
  // which is not the same as a closed lid.
  const std::vector<Case> cases = {
      {"lid open keeps the default", {"MacBook Pro Microphone", "USB Audio Device"}, kLidOpen, std::nullopt},
      {"clamshell picks external", {"MacBook Pro Microphone", "Blue Yeti"}, kLidClosed, "Blue Yeti"},
      {"clamshell picks non-built-in", {"MacBook Pro Microphone", "Studio Display Microphone"}, kLidClosed,
       "Studio Display Microphone"},
      {"clamshell with only built-in", {"MacBook Pro Microphone", "Internal USB Microphone"}, kLidClosed, std::nullopt},
      {"headless is not clamshell", {"MacBook Pro Microphone", "Blue Yeti"}, {}, std::nullopt},
      {"no inputs", {}, kLidClosed, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first input of a row becomes the default, so the order within a row matters. An empty
    // row has no element 0 to read and gets no default.
    auto h = host_with(c.inputs, c.inputs.empty() ? std::nullopt : std::optional(c.inputs[0]), c.displays);
    EXPECT_EQ(device_heuristics::get_best_input_device(*h), c.want) << c.what;
  }
  auto h = host_with({"MacBook Pro Microphone", "Blue Yeti"}, std::nullopt, kLidClosed);
  h->set_displays(std::nullopt);  // display list unavailable: lid open
  EXPECT_EQ(device_heuristics::get_best_input_device(*h), std::nullopt);
  // With the display list still unavailable the answer would be nullopt anyway, and the
  // enumeration failure would go untested.
  h->set_displays(kLidClosed);
  h->set_enumeration_fails(true);
  EXPECT_EQ(device_heuristics::get_best_input_device(*h), std::nullopt);
}

TEST(DeviceHeuristics, DrmDisplays) {
  testsupport::TempDir d;
  // Builds one connector directory with its two state files, each value ending in a newline that
  // the reader has to cope with.
  auto conn = [&](const char* name, const char* status, const char* enabled) {
    std::filesystem::create_directories(d.path() / name);
    std::ofstream(d.path() / name / "status") << status << "\n";
    std::ofstream(d.path() / name / "enabled") << enabled << "\n";
  };
  // Connected but not enabled, like a laptop panel behind a closed lid: it must not be listed.
  conn("card0-eDP-1", "connected", "disabled");
  conn("card0-HDMI-A-1", "connected", "enabled");
  conn("card0-DP-2", "disconnected", "disabled");
  // An entry without a connector name or state files has to be skipped, not reported as an error.
  std::filesystem::create_directories(d.path() / "card0");
  auto list = platform::read_drm_displays(d.path().string());
  ASSERT_EQ(list.size(), 1u);
  // The "card0-" prefix is removed from the name.
  EXPECT_EQ(list[0].name, "HDMI-A-1");
  EXPECT_FALSE(list[0].builtin);
  // A directory that cannot be read throws instead of giving an empty list, which would pass for
  // headless.
  EXPECT_THROW(platform::read_drm_displays((d.path() / "missing").string()), core::Error);
}

TEST(DeviceMonitor, ClassifyDevice) {
  // "Bluetooth Speaker" fits two classes and the connection wins over the shape. "Subtitle Output"
  // contains the letters "bt" and is expected as bluetooth.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AirPods Pro", "airpods"},           {"Studio Headphones", "headphones"},
      {"MacBook Pro Speakers", "speakers"}, {"Monitor via DisplayPort", "external_display"},
      {"USB Audio CODEC", "usb_audio"},     {"", "unknown"},
      {"Bluetooth Speaker", "bluetooth"},   {"Subtitle Output", "bluetooth"},
  };
  for (auto& [name, want] : cases) EXPECT_EQ(device_monitor::classify_device(name), want) << name;
}
