// The device commands through the program's table: device listing and the output-device monitor
// on the virtual host, and the main-thread commands against real and silent sound servers.
#include "audio/device_monitor/device_monitor.h"
#include "audio/platform/virtual_host.h"
#include "audio/pulse_server.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

// Virtual devices are described with designated initializers that leave the other fields at their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace audio;
using platform::VirtualDeviceSpec;
using platform::VirtualHost;

struct DeviceCommands : ::testing::Test, testsupport::CommandCalls<DeviceCommands> {
  void SetUp() override {
    host = VirtualHost::create();
    host->add_device(VirtualDeviceSpec{.uid = "mic", .name = "MacBook Pro Microphone"});
    host->add_device(VirtualDeviceSpec{.uid = "spk", .name = "MacBook Pro Speakers", .input = false, .output = true});
    host->add_device(VirtualDeviceSpec{.uid = "iface", .name = "Scarlett 2i2", .input = true, .output = true});
    host->add_device(VirtualDeviceSpec{.uid = "noname", .name = std::nullopt, .input = true, .output = true});
    host->add_device(VirtualDeviceSpec{.uid = "hp", .name = "Studio Headphones", .input = false, .output = true});
    host->set_default_output("spk");
    platform::set_default_host(host);
    ostrel::register_commands(d);
  }
  void TearDown() override {
    device_monitor::stop_device_monitor();
    platform::set_default_host(nullptr);
  }
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  std::shared_ptr<VirtualHost> host;
};

TEST_F(DeviceCommands, ListsInputsThenOutputs) {
  auto r = call("list_audio_devices");
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : r.value) {
    EXPECT_EQ(e["id"], e["name"]);
    EXPECT_EQ(e["is_default"], false);
    got.emplace_back(e["name"], e["device_type"]);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"MacBook Pro Microphone", "Input"}, {"Scarlett 2i2", "Input"},     {"MacBook Pro Speakers", "Output"},
      {"Scarlett 2i2", "Output"},          {"Studio Headphones", "Output"}};
  EXPECT_EQ(got, want);
  host->set_enumeration_fails(true);
  r = call("list_audio_devices");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, core::json::array());
}

TEST_F(DeviceCommands, CurrentOutput) {
  auto r = call("get_current_audio_output");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, (core::json{{"deviceId", "2"}, {"deviceName", "MacBook Pro Speakers"}, {"deviceType", "speakers"}}));
  host->set_default_output(std::nullopt);
  EXPECT_EQ(call("get_current_audio_output").value,
            (core::json{{"deviceId", "unknown"}, {"deviceName", "Unknown Device"}, {"deviceType", "unknown"}}));
}

TEST_F(DeviceCommands, MonitorEmitsUntilStopped) {
  EXPECT_TRUE(call("stop_audio_device_monitor").ok);  // a stop without a start is a no-op
  auto r = call("start_audio_device_monitor");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_TRUE(call("start_audio_device_monitor").ok);  // already monitoring: registered once
  host->set_default_output("hp");
  ASSERT_TRUE(t.shell->wait_for("audio-device-changed", std::chrono::seconds(2)));
  EXPECT_EQ(t.shell->count("audio-device-changed"), 1);
  auto ev = t.shell->events().back();
  EXPECT_EQ(ev.payload, (core::json{{"deviceId", "5"}, {"deviceName", "Studio Headphones"}, {"deviceType", "headphones"}}));
  EXPECT_TRUE(call("stop_audio_device_monitor").ok);
  host->set_default_output("spk");
  EXPECT_EQ(t.shell->count("audio-device-changed"), 1);
}

TEST_F(DeviceCommands, MonitorRegistrationRefused) {
  host->set_listener_status(-50);
  auto r = call("start_audio_device_monitor");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Failed to add device listener: -50");
  EXPECT_FALSE(device_monitor::is_monitoring());
  host->set_listener_status(0);
  EXPECT_TRUE(call("start_audio_device_monitor").ok);  // a later start tries again
  EXPECT_TRUE(device_monitor::is_monitoring());
}

// A fresh start with a real sound server: the page's first question names its default output,
// with no earlier call to make the connection.
TEST(DeviceCommandsOnTheMainThread, TheFirstCallAfterStartNamesTheOutput) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ok());
  platform::set_default_host(nullptr);
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  ostrel::register_commands(d);
  auto r = testsupport::call_command(d, "get_current_audio_output");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["deviceName"], "TestSpeakers");
  EXPECT_EQ(r.value["deviceType"], "speakers");
  EXPECT_NE(r.value["deviceId"], "unknown");
  platform::set_default_host(nullptr);
}

// A sound server that takes connections and never answers: a connection waits its whole limit
// (3 s). The synchronous commands run on the main thread and must answer without that wait,
// whether the host is still to be made or made and not connected. Last in this file: the hosts
// made in the background are gone before another test runs.
TEST(DeviceCommandsOnTheMainThread, NeverWaitForTheSoundServer) {
  testsupport::TestApp t;
  const auto path = t.dir.path() / "silent-native";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 64), 0);
  setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);
  dispatch::Dispatcher d{t.app};
  ostrel::register_commands(d);
  auto call = [&](const std::string& name) {
    return testsupport::call_command(d, name);
  };
  struct Case {
    const char* command;
    bool host_made;  // made beforehand, off the main thread, and left unconnected
  };
  const Case cases[] = {{"get_current_audio_output", false}, {"start_audio_device_monitor", false},
                        {"start_audio_device_monitor", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.host_made ? " with an unconnected host" : " before any host"));
    device_monitor::stop_device_monitor();
    platform::set_default_host(c.host_made ? platform::make_pulse_host() : nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call(c.command);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_LT(took, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (std::string(c.command) == "get_current_audio_output") {
      EXPECT_EQ(r.value, (core::json{{"deviceId", "unknown"}, {"deviceName", "Unknown Device"}, {"deviceType", "unknown"}}));
    }
  }
  // Listing devices connects on the blocking pool: with more listings waiting for the silent
  // server than the runtime has workers, other commands still answer at once.
  platform::set_default_host(nullptr);
  std::vector<std::future<dispatch::Reply>> listings;
  for (int i = 0; i < 3; ++i) listings.push_back(testsupport::start_command(d, "list_audio_devices"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("test_command").ok);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(200))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Each listing ends once its connections have given up, with no devices.
  for (auto& l : listings) {
    ASSERT_EQ(l.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = l.get();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, core::json::array());
  }
  // The connections made in the background give up after their limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  device_monitor::stop_device_monitor();
  platform::set_default_host(nullptr);
  unsetenv("PULSE_SERVER");
  close(fd);
}
