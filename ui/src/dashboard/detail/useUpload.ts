// The upload chip of the recording shown: uploads it once, then opens the uploaded call in the
// cloud web app.
import { useEffect, useRef, useState } from "preact/hooks";
import { cloudWebBase } from "../../build-config";
import { ipc } from "../../ipc/ipc";
import { getFlag, Keys } from "../../storage";
import type { Recording } from "../recording";
import { uploadRecording, type Stage } from "./upload";

export interface UploadState {
  stage: Stage;
  progress: number;
  callId: string | null;
}

export function useUpload(
  recording: Recording,
  live: boolean,
  title: string,
  recRef: { current: Recording },
  stillShown: (rid: string) => boolean,
): { upload: UploadState; startUpload: () => Promise<void> } {
  const id = recording.id;
  const [upload, setUpload] = useState<UploadState>({ stage: "idle", progress: 0, callId: null });

  useEffect(() => setUpload({ stage: "idle", progress: 0, callId: null }), [id]);

  // Set from the click on, before the stage shows: a second click does nothing.
  const running = useRef(false);

  const startUpload = async () => {
    if (live || upload.stage !== "idle" || running.current) return;
    if (upload.callId) {
      const base = cloudWebBase(getFlag(Keys.useStaging));
      if (!base) return;
      const url = `${base}/calls/${encodeURIComponent(upload.callId)}`;
      ipc()
        .invoke("open_url", { url })
        .catch((e) => console.error("[RecordingDetail] Failed to open the call:", e));
      return;
    }
    const rid = id;
    const name = title.trim() ? title : recRef.current.title;
    const run = (): Promise<string | null> =>
      uploadRecording(
        rid,
        name,
        (stage, progress) => {
          if (stillShown(rid)) setUpload((u) => ({ ...u, stage, progress }));
        },
        // Retry shows its progress in the view while the recording is still shown there.
        () => void (stillShown(rid) ? retry.current() : run()),
      );
    running.current = true;
    try {
      const callId = await run();
      if (callId && stillShown(rid)) setUpload((u) => ({ ...u, callId }));
    } finally {
      running.current = false;
    }
  };

  // The view's latest start, which a failure's Retry runs while its recording is still shown.
  const retry = useRef(startUpload);
  retry.current = startUpload;

  return { upload, startUpload };
}
