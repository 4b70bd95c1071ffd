import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { describeMeetingTest } from "../../src/settings/general/meeting-test";

describe("Test Meeting Detection's words", () => {
  it("names the meeting, how sure and the signals of each kind of verdict", () => {
    const v = (is_active: boolean, app_name: string | null, confidence: number, detection_method: string | null, meeting_url: string | null = null) =>
      describeMeetingTest({ is_active, app_name, confidence, detection_method: detection_method as string, meeting_url });
    const cases: Array<[string, string]> = [
      [v(true, "Zoom", 0.9, "network+mic"), "Meeting detected: Zoom (90% sure)\nSeen from meeting network traffic and the microphone in use."],
      [v(true, "Google Meet", 0.92, "frontmost+mic+camera"), "Meeting detected: Google Meet (92% sure)\nSeen from the app in front, the microphone in use and the camera in use."],
      [v(true, "Microsoft Teams", 0.8, "window_title"), "Meeting detected: Microsoft Teams (80% sure)\nSeen from the meeting app's window title."],
      [v(false, "Slack", 0.3, "background_only"), "No meeting detected: Slack is running, but neither the microphone nor the camera is in use."],
      [v(false, null, 0.1, "mic_or_camera_only"), "No meeting detected: the microphone or the camera is in use, but no meeting app or meeting traffic was found."],
      [v(false, null, 0, null), "No meeting detected: no meeting app, meeting traffic, microphone or camera use was found."],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });
});
