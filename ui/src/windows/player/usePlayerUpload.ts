// The player's upload: checks the sign-in, the workspace and the file, uploads with its progress,
// and keeps the call id for "Open in Ostrel".
import { useState } from "preact/hooks";
import { track } from "../../analytics";
import { errorText, ipc } from "../../ipc/ipc";
import type { Recording } from "../../dashboard/recording";
import { getFlag, getItem, Keys } from "../../storage";

export interface PlayerUploadState {
  busy: boolean;
  progress: number;
  stage: "idle" | "converting" | "uploading";
}

export function usePlayerUpload(r: Recording) {
  const bus = ipc();
  const [upload, setUpload] = useState<PlayerUploadState>({ busy: false, progress: 0, stage: "idle" });
  const [callId, setCallId] = useState<string | null>(null);

  const doUpload = async () => {
    if ((await bus.invoke("is_authenticated").catch(() => false)) !== true) return alert("Please login to Ostrel in Settings first");
    const workspaceId = getItem(Keys.selectedWorkspace);
    if (!workspaceId) return alert("Please select a workspace in Settings");
    const filePath = await bus.invoke("get_recording_audio_path", { recordingId: r.id }).catch(() => null);
    if (!filePath) return alert("No audio file found for this recording");
    setUpload({ busy: true, progress: 0, stage: "converting" });
    const off = bus.listen("upload-progress", (p) => {
      const progress = Number((p as { progress?: unknown } | null)?.progress);
      setUpload({ busy: true, progress: Number.isFinite(progress) ? progress : 0, stage: "uploading" });
    });
    try {
      const id = await bus.invoke("upload_recording", { filePath, workspaceId, useStaging: getFlag(Keys.useStaging) });
      setCallId(id);
      track("recording_uploaded");
    } catch (e) {
      alert("Upload failed: " + errorText(e));
    } finally {
      off();
      setUpload({ busy: false, progress: 0, stage: "idle" });
    }
  };

  return { upload, callId, doUpload };
}
