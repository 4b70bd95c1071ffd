// The fixed rules of meeting detection: levels, the fusion table, the verdict's JSON and debug
// forms, the application, address and window-title rules.
#include "meeting_detector/meeting_info.h"
#include "meeting_detector/rules.h"

#include <gtest/gtest.h>

namespace md = meeting_detector;
using md::ConfidenceLevel;

namespace {

// Level names are matched without regard to case, and "very_high" is accepted beside "veryhigh".
// Text that matches no name gives High instead of an error; nothing is trimmed, so " low" and
// "very high" also end up as High.
TEST(Levels, FromStrThresholdsAndNames) {
  struct Case {
    const char* text;
    ConfidenceLevel level;
  };
  for (auto [text, level] : std::vector<Case>{{"low", ConfidenceLevel::Low},
                                              {"LOW", ConfidenceLevel::Low},
                                              {"MeDiUm", ConfidenceLevel::Medium},
                                              {"veryhigh", ConfidenceLevel::VeryHigh},
                                              {"VeryHigh", ConfidenceLevel::VeryHigh},
                                              {"VERY_high", ConfidenceLevel::VeryHigh},
                                              {"high", ConfidenceLevel::High},
                                              {"very high", ConfidenceLevel::High},
                                              {" low", ConfidenceLevel::High},
                                              {"", ConfidenceLevel::High},
                                              {"loud", ConfidenceLevel::High}})
    EXPECT_EQ(md::confidence_level_from_str(text), level) << text;
  // Pins the thresholds from both sides: 0.55 reaches Low but not Medium, and the VeryHigh limit
  // lies above 0.92 and no higher than 0.95.
  EXPECT_TRUE(md::meets(0.85f, ConfidenceLevel::High));
  EXPECT_FALSE(md::meets(0.55f, ConfidenceLevel::Medium));
  EXPECT_TRUE(md::meets(0.55f, ConfidenceLevel::Low));
  EXPECT_TRUE(md::meets(0.95f, ConfidenceLevel::VeryHigh));
  EXPECT_FALSE(md::meets(0.92f, ConfidenceLevel::VeryHigh));
  // The stored name is one that confidence_level_from_str reads back, as the table above shows;
  // the log name is a separate spelling. EXPECT_STREQ compares the characters, where EXPECT_EQ
  // would compare pointers.
  EXPECT_STREQ(md::stored_name(ConfidenceLevel::VeryHigh), "veryhigh");
  EXPECT_STREQ(md::log_name(ConfidenceLevel::VeryHigh), "VeryHigh");
  EXPECT_STREQ(md::log_name(md::DetectionMode::Advanced), "Advanced");
}

TEST(Fusion, EveryRowInOrder) {
  using S = std::optional<std::string>;
  struct Case {
    bool mic, cam;
    std::vector<std::string> apps;
    // The frontmost application and the platform seen on the network; an empty optional means none
    // was found.
    S front, net;
    const char* method;
    float confidence;
    bool active;
    S app;
  };
  const std::vector<std::string> apps = {"Zoom", "Slack"};
  const S chrome = "chrome", zoom = "Zoom";
  // The first rule that fits wins, not the one with the highest confidence. With the microphone
  // on, Slack running and chrome in front, the verdict is "app+mic" at 0.55, although
  // "frontmost+mic" would give 0.85. Network evidence comes before both and names the app itself:
  // Google Meet is reported even while Zoom runs. When the running apps decide, the first in the
  // list is named, so {"Zoom", "Slack"} gives Zoom. The last three rows are inactive, yet
  // "background_only" still carries a name.
  std::vector<Case> cases = {
      {true, true, apps, chrome, zoom, "network+mic+camera", 0.98f, true, "Zoom"},
      {true, true, {"Slack"}, chrome, {}, "app+mic+camera", 0.95f, true, "Slack"},
      {true, false, apps, chrome, S("Google Meet"), "network+mic", 0.90f, true, "Google Meet"},
      {true, true, {}, chrome, {}, "frontmost+mic+camera", 0.92f, true, "chrome"},
      {true, false, {"Slack"}, chrome, {}, "app+mic", 0.55f, true, "Slack"},
      {true, false, {}, chrome, {}, "frontmost+mic", 0.85f, true, "chrome"},
      {false, true, apps, chrome, zoom, "network+camera", 0.75f, true, "Zoom"},
      {false, true, apps, chrome, {}, "app+camera", 0.70f, true, "Zoom"},
      {false, true, {}, chrome, {}, "frontmost+camera", 0.70f, true, "chrome"},
      {false, false, apps, chrome, zoom, "network_only", 0.60f, true, "Zoom"},
      {false, false, apps, chrome, {}, "frontmost_only", 0.50f, true, "chrome"},
      {false, false, apps, {}, {}, "background_only", 0.30f, false, "Zoom"},
      {true, false, {}, {}, {}, "mic_or_camera_only", 0.10f, false, {}},
      {false, true, {}, {}, {}, "mic_or_camera_only", 0.10f, false, {}},
  };
  for (const auto& c : cases) {
    auto v = md::fuse({c.mic, c.cam, c.apps, c.front, c.net});
    // Compares the whole verdict, so each row also requires that fuse leaves the meeting address
    // empty. Exact float comparison works because both sides come from the same float literals.
    EXPECT_EQ(v, (md::MeetingInfo{c.active, c.app, c.confidence, std::nullopt, std::string(c.method)})) << c.method;
  }
  // With no evidence at all the verdict equals a default MeetingInfo, with no method, unlike
  // "mic_or_camera_only", which needs one device in use.
  EXPECT_EQ(md::fuse({}), md::MeetingInfo{});
  // Advanced hits take their confidence from the microphone and the camera.
  md::AdvancedHit hit{"Google Meet", "https://meet.google.com/abc-defg-hij", "browser_url"};
  // The steps are 0.98 with both devices, 0.95 with the microphone, 0.88 with the camera and 0.80
  // with neither, so a hit alone already outranks fusion's "network_only" at 0.60.
  EXPECT_EQ(md::from_hit(hit, true, true).confidence, 0.98f);
  EXPECT_EQ(md::from_hit(hit, true, false), (md::MeetingInfo{true, "Google Meet", 0.95f, hit.meeting_url, "browser_url"}));
  EXPECT_EQ(md::from_hit(hit, false, true).confidence, 0.88f);
  EXPECT_EQ(md::from_hit({"Zoom", std::nullopt, "window_title"}, false, false).confidence, 0.80f);
}

// Confidence is a float, and widening it to double would print 0.95f as 0.949999988..., so the
// JSON number has to be the shortest text that identifies the float. Comparing dumped strings also
// fixes the key order and shows that absent values are written as null, not dropped.
TEST(MeetingInfoForms, JsonKeepsKeyOrderNullsAndShortestNumbers) {
  EXPECT_EQ(md::to_json(md::MeetingInfo{}).dump(),
            R"({"is_active":false,"app_name":null,"confidence":0.0,"meeting_url":null,"detection_method":null})");
  md::MeetingInfo m{true, "Zoom", 0.95f, "https://zoom.us/j/1?pwd=secret", "browser_url"};
  // The JSON keeps the full address with its query; only the debug form further down cuts it.
  EXPECT_EQ(md::to_json(m).dump(),
            R"({"is_active":true,"app_name":"Zoom","confidence":0.95,"meeting_url":"https://zoom.us/j/1?pwd=secret",)"
            R"("detection_method":"browser_url"})");
  for (float f : {0.98f, 0.9f, 0.92f, 0.55f, 0.3f, 0.1f, 0.88f, 0.8f})
    EXPECT_EQ(md::to_json({true, {}, f, {}, {}})["confidence"].dump(), md::shortest(f));
  // The debug form never shows the address's query (a passcode) nor its fragment.
  EXPECT_EQ(md::debug_form(m), R"(MeetingInfo { is_active: true, app_name: Some("Zoom"), confidence: 0.95, )"
                               R"(meeting_url: Some("https://zoom.us/j/1"), detection_method: Some("browser_url") })");
  // Zero is written as "0" here but as "0.0" in the JSON, so the two forms cannot share one number
  // format.
  EXPECT_EQ(md::debug_form({}), "MeetingInfo { is_active: false, app_name: None, confidence: 0, meeting_url: None, "
                                "detection_method: None }");
}

// Process names are matched without regard to case and may carry extra text, as "ZoomWebviewHost"
// does; the answer is the display name. A bare "teams" is not enough.
TEST(Rules, MeetingAppsAndBrowsers) {
  EXPECT_EQ(md::match_meeting_app("zoom"), "Zoom");
  EXPECT_EQ(md::match_meeting_app("ZoomWebviewHost"), "Zoom");
  EXPECT_EQ(md::match_meeting_app("MICROSOFT TEAMS"), "Microsoft Teams");
  EXPECT_EQ(md::match_meeting_app("slack"), "Slack");
  EXPECT_EQ(md::match_meeting_app("goto meeting helper"), "GoTo Meeting");
  EXPECT_EQ(md::match_meeting_app("SKYPE"), "Skype");
  // Lower-casing covers Unicode, not just ASCII: this name becomes "kype", which lacks the leading
  // s, while the next one becomes "skype" and matches.
  EXPECT_EQ(md::match_meeting_app("\u212Aype"), std::nullopt);  // Kelvin sign lower-cases to "k"
  EXPECT_EQ(md::match_meeting_app("S\u212Aype"), "Skype");
  EXPECT_EQ(md::match_meeting_app("teams"), std::nullopt);
  EXPECT_EQ(md::match_meeting_app("bash"), std::nullopt);
  EXPECT_TRUE(md::is_browser("Google Chrome"));
  EXPECT_TRUE(md::is_browser("Microsoft Edge"));
  EXPECT_TRUE(md::is_browser("firefox-esr"));
  EXPECT_FALSE(md::is_browser("nautilus"));
  // The names Linux clients run under.
  for (const char* b : {"chromium", "brave", "vivaldi-bin", "opera", "msedge"}) EXPECT_TRUE(md::is_browser(b)) << b;
  // This name and "CiscoCollabHost" are 15 bytes long, the most a Linux comm holds, so neither is
  // cut when read from there.
  EXPECT_EQ(md::match_meeting_app("teams-for-linux"), "Microsoft Teams");
  EXPECT_EQ(md::match_meeting_app("CiscoCollabHost"), "Webex");
  EXPECT_EQ(md::match_meeting_app("skypeforlinux"), "Skype");
  // "steamservice" contains the letters "teams", so a plain search for that word would report a
  // meeting app here.
  EXPECT_EQ(md::match_meeting_app("steamservice"), std::nullopt);
}

TEST(Rules, MeetingAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> platform;
  };
  // The host alone does not settle these cases: zoom.us/pricing and the Teams calendar are no
  // meetings. For Google Meet the hyphen has to be in the path, so "landing?x=a-b" fails. The
  // Jitsi host is found even inside another address's query. The platform is spelled "WebEx" here,
  // while match_meeting_app answers "Webex".
  std::vector<Case> cases = {
      {"https://meet.google.com/abc-defg-hij", "Google Meet"},
      {"https://meet.google.com/", std::nullopt},
      {"https://meet.google.com/landing?x=a-b", std::nullopt},
      {"https://meet.google.com/whoops?sc=1-2", std::nullopt},
      {"https://us02web.zoom.us/j/123?pwd=x", "Zoom"},
      {"https://zoom.us/wc/123/join", "Zoom"},
      {"https://zoom.us/my/room", "Zoom"},
      {"https://zoom.us/pricing", std::nullopt},
      {"https://teams.microsoft.com/l/meetup-join/19%3a", "Microsoft Teams"},
      {"https://teams.live.com/meet/9312", "Microsoft Teams"},
      {"https://teams.microsoft.com/_#/calendarv2", std::nullopt},
      {"https://acme.webex.com/meet/jo", "WebEx"},
      {"https://acme.webex.com/join/jo", "WebEx"},
      {"https://acme.webex.com/m/abc", "WebEx"},
      {"https://cal.com/video/abc", "Cal.com"},
      {"https://cal.link/x", "Cal.com"},
      {"https://cal.com/team/jo", std::nullopt},
      {"https://whereby.com/room", "Whereby"},
      {"https://whereby.com/user/settings", std::nullopt},
      {"https://whereby.com/user?r=https://meet.jit.si/x", "Jitsi Meet"},  // rule 7 is still tried
      {"https://meet.jit.si/Room", "Jitsi Meet"},
      {"https://8x8.vc/company/room", "Jitsi Meet"},
      {"https://meet.around.co/r/abc", "Around"},
      {"HTTPS://MEET.GOOGLE.COM/ABC-DEF", std::nullopt},  // case-sensitive
      {"https://example.com/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(md::match_meeting_url(c.url), c.platform) << c.url;
}

// The Zoom titles are matched case-sensitively, the Teams titles are not: "zoom meeting" fails
// while "CALL" passes. The text may hold several titles joined by commas.
TEST(Rules, WindowTitles) {
  EXPECT_TRUE(md::zoom_titles_show_meeting("Zoom, Zoom Meeting"));
  EXPECT_TRUE(md::zoom_titles_show_meeting("Zoom Webinar"));
  EXPECT_FALSE(md::zoom_titles_show_meeting("zoom meeting"));
  EXPECT_FALSE(md::zoom_titles_show_meeting("Zoom Workplace"));
  EXPECT_TRUE(md::teams_titles_show_meeting("Chat, CALL with Ann"));
  EXPECT_TRUE(md::teams_titles_show_meeting("Weekly Meeting | Microsoft Teams"));
  EXPECT_FALSE(md::teams_titles_show_meeting("Chat | Microsoft Teams"));
  // Cutting at the question mark removes the fragment as well, since it comes after the query.
  EXPECT_EQ(md::without_query("https://zoom.us/j/1?pwd=2#x"), "https://zoom.us/j/1");
  EXPECT_EQ(md::trim(" \tchrome\n"), "chrome");
}

}  // namespace
