// The running recording's warnings shown as toasts: its audio could not all be saved, or its speech
// model could not be loaded or the transcription service not started (the recording goes on
// without live transcription).
import { useEffect, useRef } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { problemStore } from "../recording/problems";
import { showErrorToast } from "./toasts";

/** The recordings whose audio could not all be saved. */
export function useRecordingWarnings(): { current: Set<string> } {
  const saveFailed = useRef(new Set<string>());
  useEffect(() => {
    // The recordings' problems are kept from the start, for whichever recording is shown later.
    problemStore();
    const bus = ipc();
    const offs = [
      bus.listen("recording-save-failed", (payload) => {
        const p = (payload ?? {}) as {
          recordingId?: unknown;
          error?: unknown;
          savedSeconds?: unknown;
          waitingForRoom?: unknown;
        };
        if (typeof p.recordingId !== "string") return;
        saveFailed.current.add(p.recordingId);
        const seconds = typeof p.savedSeconds === "number" ? Math.floor(p.savedSeconds) : null;
        const kept =
          seconds === null
            ? ""
            : p.waitingForRoom === true
              ? ` ${seconds} s were kept; saving goes on once the disk has room.`
              : ` Only the first ${seconds} s were kept.`;
        showErrorToast("Saving the recording failed", { description: `${String(p.error ?? "")}${kept}` });
      }),
      // The recording goes on without live transcription when its speech model cannot be loaded.
      bus.listen("speech-model-error", (payload) => {
        const error = (payload as { error?: unknown } | null)?.error;
        showErrorToast("Speech model damaged or unsupported: transcription is off for this recording", {
          description: typeof error === "string" ? error : undefined,
        });
      }),
      // Or when the transcription service could not start (another program holds its port).
      bus.listen("transcription-service-error", (payload) => {
        const error = (payload as { error?: unknown } | null)?.error;
        showErrorToast("The transcription service could not start: transcription is off for this recording", {
          description: typeof error === "string" ? error : undefined,
        });
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  return saveFailed;
}
