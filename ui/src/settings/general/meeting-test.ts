// What "Test Meeting Detection" tells the user: the verdict of one detection pass in words (the
// meeting, how sure, and the signals it rests on), not its record.
import type { MeetingInfo } from "../../ipc/commands";

const SIGNALS: Record<string, string> = {
  network: "meeting network traffic",
  mic: "the microphone in use",
  camera: "the camera in use",
  app: "a meeting app running",
  frontmost: "the app in front",
  window_title: "the meeting app's window title",
  browser_url: "the browser's meeting address",
};

/** The signals a detection method names, as a sentence part ("the microphone in use and the camera in use"). */
function signals(method: string): string {
  const parts = method.replace(/_only$/, "").split("+").map((p) => SIGNALS[p] ?? p.replace(/_/g, " "));
  return parts.length > 1 ? parts.slice(0, -1).join(", ") + " and " + parts[parts.length - 1] : parts[0];
}

export function describeMeetingTest(info: MeetingInfo): string {
  const percent = `${Math.round(info.confidence * 100)}%`;
  const method = info.detection_method ?? "";
  if (info.is_active) {
    const lines = [`Meeting detected: ${info.app_name ?? "a meeting"} (${percent} sure)`];
    if (method) lines.push(`Seen from ${signals(method)}.`);
    if (info.meeting_url) lines.push(`Address: ${info.meeting_url}`);
    return lines.join("\n");
  }
  if (method === "background_only" && info.app_name)
    return `No meeting detected: ${info.app_name} is running, but neither the microphone nor the camera is in use.`;
  if (method === "mic_or_camera_only")
    return "No meeting detected: the microphone or the camera is in use, but no meeting app or meeting traffic was found.";
  return "No meeting detected: no meeting app, meeting traffic, microphone or camera use was found.";
}
