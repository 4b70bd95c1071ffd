// Upload of a recording's audio to the chosen cloud workspace, with its error toasts.
import { track } from "../../analytics";
import { ipc } from "../../ipc/ipc";
import { getFlag, getItem, Keys } from "../../storage";
import { showErrorToast } from "../toasts";

export type Stage = "idle" | "converting" | "uploading";

function openAccountSettings() {
  ipc()
    .emit("open-settings-modal", { tab: "account" })
    .catch((e) => console.error("[RecordingDetail] Failed to open settings:", e));
}

function needSettings(title: string, description: string) {
  showErrorToast(title, { description, action: { label: "Open Settings", run: openAccountSettings } });
  openAccountSettings();
}

/** Uploads; returns the call id, or null when it did not happen (a toast says why). */
export async function uploadRecording(
  recordingId: string,
  title: string,
  onStage: (stage: Stage, progress: number) => void,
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
  const off = bus.listen("upload-progress", (p) => {
    const progress = Number((p as { progress?: unknown } | null)?.progress);
    onStage("uploading", Number.isFinite(progress) ? progress : 0);
  });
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
    showErrorToast("Upload failed", { description: e instanceof Error ? e.message : String(e) });
    return null;
  } finally {
    off();
    onStage("idle", 0);
  }
}
