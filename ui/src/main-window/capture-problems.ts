// What the bar shows instead of "Recording..." while the running recording has a problem: a
// label short enough to read whole in the bar, the full reasons in its tooltip.
import { problemSentences, transcriptionProblem, useRecordingProblems, type RecordingProblems } from "../recording/problems";

export interface CaptureProblem {
  /** The short text the bar shows. */
  label: string;
  /** The whole reason, for the tooltip. */
  detail: string;
}

const DISK_FULL = /No space left on device|Disk quota exceeded/;

/** A save failure outweighs a missing source, a missing source a missing transcription. */
export function captureProblem(p: RecordingProblems): CaptureProblem | null {
  const detail = problemSentences(p).join(" ");
  if (p.saveError !== null) {
    if (p.lostSeconds !== null) return { label: "Part of the audio lost", detail };
    if (p.waitingForRoom) return { label: "Not saving: disk full", detail };
    return { label: DISK_FULL.test(p.saveError) ? "Saving failed: disk full" : "Saving failed", detail };
  }
  if (p.micError !== null && p.systemAudioError !== null) return { label: "No microphone or system audio", detail };
  if (p.micError !== null) return { label: "No microphone", detail };
  if (p.systemAudioError !== null) return { label: "No system audio", detail };
  if (transcriptionProblem(p) !== null) return { label: "No transcription", detail };
  return null;
}

/** Follows the native side's reports of the running recording. */
export function useCaptureProblem(): CaptureProblem | null {
  return captureProblem(useRecordingProblems(null, true));
}
