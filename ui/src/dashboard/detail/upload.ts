// Upload of a recording's audio to the chosen cloud workspace, with its error toasts.
import { track } from "../../analytics";
import { ipc } from "../../ipc/ipc";
import { getFlag, getItem, Keys } from "../../storage";
import { showErrorToast } from "../toasts";

export type Stage = "idle" | "checking" | "converting" | "uploading";

type Bus = ReturnType<typeof ipc>;

/** Listens to the upload's transfer and hands `onPercent` the share of the file that storage has
 * acknowledged, as it grows; 100 is held back until the upload has completed (the caller shows it
 * then). Returns the listener's removal. */
export function listenUploadPercent(bus: Bus, onPercent: (percent: number) => void): () => void {
  let shown = 0;
  return bus.listen("upload-transfer", (p) => {
    const { sent, total } = (p ?? {}) as { sent?: unknown; total?: unknown };
    if (typeof sent !== "number" || typeof total !== "number" || !(total > 0)) return;
    const percent = Math.min(99, Math.floor((sent / total) * 100));
    if (percent < shown) return;
    shown = percent;
    onPercent(percent);
  });
}

function openAccountSettings() {
  ipc()
    .emit("open-settings-modal", { tab: "account" })
    .catch((e) => console.error("[RecordingDetail] Failed to open settings:", e));
}

function needSettings(title: string, description: string) {
  showErrorToast(title, { description, action: { label: "Open Settings", run: openAccountSettings } });
  openAccountSettings();
}

/** Plain words for the ways an upload fails; the failure's own text goes with them as detail. */
const FAILURES: [RegExp, string][] = [
  [/already running/i, "This recording is already being uploaded."],
  [/afconvert|ffmpeg|convert/i, "The recording's audio could not be converted for the upload."],
  [/Failed to connect|Couldn't connect|Could not connect|resolve host|Connection refused|Network is unreachable|No route to host/i,
    "Ostrel could not be reached. Check your internet connection, then try again."],
  [/too slow|timed out|timeout/i, "The connection to Ostrel stalled, so the upload stopped. Try again when your connection is steadier."],
  [/Empty reply|Connection reset|Recv failure|Send failure|closed|broken pipe/i, "Ostrel ended the connection before the upload finished. Try again."],
  [/failed with status: (\d{3})/i, "Ostrel refused the upload (status $1). Try again; if it keeps failing, sign in again in Settings."],
];

export function uploadFailureText(raw: string): string {
  for (const [pattern, words] of FAILURES) {
    const m = pattern.exec(raw);
    if (m) return words.replace("$1", m[1] ?? "");
  }
  return "The upload did not finish. Try again.";
}

/** Uploads; returns the call id, or null when it did not happen (a toast says why). `retry`
 * starts it again from the failure's toast. */
export async function uploadRecording(
  recordingId: string,
  title: string,
  onStage: (stage: Stage, progress: number) => void,
  retry: () => void,
): Promise<string | null> {
  // From the click on the chip says what is happening: the sign-in check may wait for a renewal.
  onStage("checking", 0);
  try {
    return await uploadSteps(recordingId, title, onStage, retry);
  } finally {
    onStage("idle", 0);
  }
}

async function uploadSteps(
  recordingId: string,
  title: string,
  onStage: (stage: Stage, progress: number) => void,
  retry: () => void,
): Promise<string | null> {
  track("upload_to_ostrel_clicked");
  const bus = ipc();
  let signedIn = false;
  try {
    signedIn = await bus.invoke("is_authenticated");
  } catch (e) {
    console.error("[RecordingDetail] Failed to check sign-in:", e);
  }
  if (!signedIn) {
    needSettings("Login required", "Please login to Ostrel to upload recordings");
    return null;
  }
  const workspaceId = getItem(Keys.selectedWorkspace);
  if (!workspaceId) {
    needSettings("Workspace required", "Please select a workspace in Settings");
    return null;
  }
  let filePath: string | null = null;
  try {
    filePath = await bus.invoke("get_recording_audio_path", { recordingId });
  } catch (e) {
    console.error("[RecordingDetail] Failed to find the audio file:", e);
  }
  if (!filePath) {
    showErrorToast("No audio file found for this recording");
    return null;
  }
  onStage("converting", 0);
  const off = listenUploadPercent(bus, (percent) => onStage("uploading", percent));
  try {
    const callId = await bus.invoke("upload_recording", {
      filePath,
      workspaceId,
      title,
      useStaging: getFlag(Keys.useStaging),
    });
    track("recording_uploaded");
    return callId;
  } catch (e) {
    console.error("Upload failed:", e);
    const raw = e instanceof Error ? e.message : String(e);
    showErrorToast("Upload failed", { description: uploadFailureText(raw), detail: raw, sticky: true, action: { label: "Retry", run: retry } });
    return null;
  } finally {
    off();
  }
}
