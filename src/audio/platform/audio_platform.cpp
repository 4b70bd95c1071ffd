/*
 * Keeps the process's one shared host, made on first use unless one is already installed, and
 * separately reads active displays from the kernel's connector folders. Lookups take only the
 * pointer's mutex, so they need not wait while a host is being made.
 */
#include "audio/platform/audio_platform.h"
#include "audio/platform/existing_host.h"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace audio::platform {

const char* sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::Other:
      break;
  }
  return "Other";
}

namespace {
std::mutex host_m;
std::shared_ptr<Host> host_v;

// One host is made at a time, outside `host_m`: making one connects to the sound server.
std::mutex make_m;
}  // namespace

std::shared_ptr<Host> existing_default_host() {
  std::lock_guard l(host_m);
  return host_v;
}

std::shared_ptr<Host> default_host() {
  if (auto h = existing_default_host()) return h;
  std::lock_guard making(make_m);
  // Another thread may have made the host while this one waited for `make_m`.
  if (auto h = existing_default_host()) return h;
  auto made = make_pulse_host();
  std::lock_guard l(host_m);
  // A host installed through set_default_host during the making wins, and the new one is
  // discarded.
  if (!host_v) host_v = std::move(made);
  return host_v;
}

void set_default_host(std::shared_ptr<Host> host) {
  std::lock_guard l(host_m);
  host_v = std::move(host);
}

std::vector<DisplayInfo> read_drm_displays(const std::string& drm_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(drm_dir, ec);
  if (ec) throw core::Error("Failed to read " + drm_dir + ": " + ec.message());
  std::vector<DisplayInfo> out;
  for (const auto& e : it) {
    const auto name = e.path().filename().string();
    // Connectors are named card<N>-<type>-<index>.
    if (name.rfind("card", 0) != 0 || name.find('-') == std::string::npos) continue;
    std::ifstream st(e.path() / "status"), en(e.path() / "enabled");
    std::string status, enabled;
    std::getline(st, status);
    std::getline(en, enabled);
    // A missing or empty `enabled` file does not rule a connector out, but a missing `status`
    // does.
    if (status != "connected" || (!enabled.empty() && enabled != "enabled")) continue;
    // Cuts at the first hyphen only: card0-HDMI-A-1 gives HDMI-A-1, and card0-eDP-1 gives eDP-1,
    // which counts as built in.
    const auto type = name.substr(name.find('-') + 1);
    const bool builtin = type.rfind("eDP", 0) == 0 || type.rfind("LVDS", 0) == 0 || type.rfind("DSI", 0) == 0;
    out.push_back({type, builtin});
  }
  return out;
}

}  // namespace audio::platform
