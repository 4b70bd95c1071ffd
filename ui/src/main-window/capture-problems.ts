// What went wrong with the running recording's capture or saving, as the native side reports it,
// so the bar never says "Recording..." while the microphone is gone or nothing is being saved.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";

export interface CaptureProblem {
  /** The short text the bar shows. */
  label: string;
  /** The whole reason, for the tooltip. */
  detail: string;
}

interface Problems {
  micError: string | null;
  saveError: string | null;
}

const textOf = (p: unknown, key: string): string | null => {
  const v = p && typeof p === "object" ? (p as Record<string, unknown>)[key] : undefined;
  return typeof v === "string" ? v : null;
};

/** The end of an error text after its last ": " (the system's reason, without the file path). */
export function shortReason(error: string): string {
  const i = error.lastIndexOf(": ");
  return i >= 0 ? error.slice(i + 2) : error;
}

/** A save failure outweighs a missing microphone: nothing of the recording is kept any more. */
export function captureProblem(p: Problems): CaptureProblem | null {
  if (p.saveError !== null) return { label: `Saving failed: ${shortReason(p.saveError)}`, detail: p.saveError };
  if (p.micError !== null) return { label: "No microphone", detail: `No microphone delivers: ${p.micError}` };
  return null;
}

/** Follows the native side's capture and saving reports of the running recording. */
export function useCaptureProblem(): CaptureProblem | null {
  const [problems, setProblems] = useState<Problems>({ micError: null, saveError: null });
  useEffect(() => {
    const bus = ipc();
    const offs = [
      // Cleared when the recording ends, not at the next start: a microphone missing from the
      // start is reported before the session announces its start.
      bus.listen("recording-stopped", () => setProblems({ micError: null, saveError: null })),
      bus.listen("microphone-unavailable", (p) =>
        setProblems((s) => ({ ...s, micError: textOf(p, "error") ?? "no input device" })),
      ),
      bus.listen("microphone-restored", () => setProblems((s) => ({ ...s, micError: null }))),
      bus.listen("recording-save-failed", (p) =>
        setProblems((s) => ({ ...s, saveError: textOf(p, "error") ?? "the audio could not be written" })),
      ),
    ];
    return () => offs.forEach((off) => off());
  }, []);
  return captureProblem(problems);
}
