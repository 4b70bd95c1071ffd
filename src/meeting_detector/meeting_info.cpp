#include "meeting_detector/meeting_info.h"

#include "core/log.h"
#include "meeting_detector/rules.h"

#include <fmt/format.h>

#include <string>

namespace meeting_detector {

std::string shortest(float v) { return fmt::format("{}", v); }

core::json to_json(const MeetingInfo& m) {
  auto text = [](const std::optional<std::string>& s) { return s ? core::json(*s) : core::json(nullptr); };
  core::json j = core::json::object();
  j["is_active"] = m.is_active;
  j["app_name"] = text(m.app_name);
  // The double nearest the float's shortest decimal form, so the JSON reads 0.95 and not
  // 0.949999988079071; the writer keeps ".0" on integral values.
  j["confidence"] = std::stod(shortest(m.confidence));
  j["meeting_url"] = text(m.meeting_url);
  j["detection_method"] = text(m.detection_method);
  return j;
}

std::string debug_form(const MeetingInfo& m) {
  std::optional<std::string> url;
  if (m.meeting_url) url = without_query(*m.meeting_url);
  return fmt::format("MeetingInfo {{ is_active: {}, app_name: {}, confidence: {}, meeting_url: {}, detection_method: {} }}",
                     m.is_active, core::some_or_none(m.app_name), shortest(m.confidence), core::some_or_none(url),
                     core::some_or_none(m.detection_method));
}

MeetingInfo fuse(const Findings& f) {
  const bool n = f.network.has_value(), a = !f.apps.empty(), fr = f.frontmost.has_value();
  const bool m = f.mic, c = f.camera;
  auto verdict = [](const char* method, float confidence, bool active, std::optional<std::string> app) {
    return MeetingInfo{active, std::move(app), confidence, std::nullopt, std::string(method)};
  };
  std::optional<std::string> first_app;
  if (a) first_app = f.apps.front();
  if (n && m && c) return verdict("network+mic+camera", 0.98f, true, f.network);
  if (a && m && c) return verdict("app+mic+camera", 0.95f, true, first_app);
  if (n && m) return verdict("network+mic", 0.90f, true, f.network);
  if (fr && m && c) return verdict("frontmost+mic+camera", 0.92f, true, f.frontmost);
  if (a && m) return verdict("app+mic", 0.55f, true, first_app);
  if (fr && m) return verdict("frontmost+mic", 0.85f, true, f.frontmost);
  if (n && c) return verdict("network+camera", 0.75f, true, f.network);
  if (a && c) return verdict("app+camera", 0.70f, true, first_app);
  if (fr && c) return verdict("frontmost+camera", 0.70f, true, f.frontmost);
  if (n) return verdict("network_only", 0.60f, true, f.network);
  if (fr) return verdict("frontmost_only", 0.50f, true, f.frontmost);
  if (a) return verdict("background_only", 0.30f, false, first_app);
  if (m || c) return verdict("mic_or_camera_only", 0.10f, false, std::nullopt);
  return MeetingInfo{};
}

MeetingInfo from_hit(const AdvancedHit& hit, bool mic, bool camera) {
  float confidence = mic && camera ? 0.98f : mic ? 0.95f : camera ? 0.88f : 0.80f;
  return MeetingInfo{true, hit.app_name, confidence, hit.meeting_url, hit.detection_method};
}

}  // namespace meeting_detector
