// The player's upload: checks the sign-in, the workspace and the file, uploads with its progress,
// and keeps the call id for "Open in Ostrel".
import { useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import { errorText, ipc } from "../../ipc/ipc";
import type { Recording } from "../../dashboard/recording";
import { listenUploadPercent } from "../../dashboard/detail/upload";
import { getFlag, getItem, Keys } from "../../storage";

export interface PlayerUploadState {
  busy: boolean;
  progress: number;
  stage: "idle" | "checking" | "converting" | "uploading";
}

export function usePlayerUpload(r: Recording) {
  const bus = ipc();
  const [upload, setUpload] = useState<PlayerUploadState>({ busy: false, progress: 0, stage: "idle" });
  const [callId, setCallId] = useState<string | null>(null);

  // Set from the click on: a second click does nothing.
  const running = useRef(false);
  const idle = () => setUpload({ busy: false, progress: 0, stage: "idle" });

  const doUpload = async () => {
    if (running.current) return;
    running.current = true;
    try {
      await runUpload();
    } finally {
      running.current = false;
    }
  };

  const runUpload = async () => {
    // The sign-in check may wait for a renewal of the sign-in.
    setUpload({ busy: true, progress: 0, stage: "checking" });
    if ((await bus.invoke("is_authenticated").catch(() => false)) !== true) {
      idle();
      return alert("Please login to Ostrel in Settings first");
    }
    const workspaceId = getItem(Keys.selectedWorkspace);
    if (!workspaceId) {
      idle();
      return alert("Please select a workspace in Settings");
    }
    const filePath = await bus.invoke("get_recording_audio_path", { recordingId: r.id }).catch(() => null);
    if (!filePath) {
      idle();
      return alert("No audio file found for this recording");
    }
    setUpload({ busy: true, progress: 0, stage: "converting" });
    const off = listenUploadPercent(bus, (progress) => setUpload({ busy: true, progress, stage: "uploading" }));
    try {
      const id = await bus.invoke("upload_recording", { filePath, workspaceId, useStaging: getFlag(Keys.useStaging) });
      setCallId(id);
      track("recording_uploaded");
    } catch (e) {
      alert("Upload failed: " + errorText(e));
    } finally {
      off();
      idle();
    }
  };

  return { upload, callId, doUpload };
}
