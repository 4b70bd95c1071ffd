// What went wrong with a recording's sources, saving or transcription, as the native side reports
// it, so that no window says "Recording..." or "Waiting for transcript..." while a source is gone,
// nothing is being saved or nothing can be recognised. One store per window, listening from its
// first use; the running recording's problems move to that recording's id when it stops, so its
// stopped view can still say what happened to it.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";

export interface RecordingProblems {
  /** Why the microphone delivers nothing (while it lasts). */
  micError: string | null;
  /** Why system audio is not captured (while it lasts). */
  systemAudioError: string | null;
  /** Why saving the audio stopped, and how much was kept. */
  saveError: string | null;
  savedSeconds: number | null;
  /** Saving stopped on a full disk and goes on once it has room. */
  waitingForRoom: boolean;
  /** Saving went on after a full disk: the seconds of audio that were not saved meanwhile. */
  lostSeconds: number | null;
  /** Why the speech model could not be used: the recording has no live transcript. */
  speechError: string | null;
  /** Why the transcription service could not start (its port taken): no live transcript either. */
  serviceError: string | null;
}

export const NO_PROBLEMS: RecordingProblems = {
  micError: null,
  systemAudioError: null,
  saveError: null,
  savedSeconds: null,
  waitingForRoom: false,
  lostSeconds: null,
  speechError: null,
  serviceError: null,
};

const textOf = (p: unknown, key: string): string | null => {
  const v = p && typeof p === "object" ? (p as Record<string, unknown>)[key] : undefined;
  return typeof v === "string" ? v : null;
};

const numberOf = (p: unknown, key: string): number | null => {
  const v = p && typeof p === "object" ? (p as Record<string, unknown>)[key] : undefined;
  return typeof v === "number" ? v : null;
};

class ProblemStore {
  /** The running recording's (also before its id is known: a microphone missing from the start). */
  live: RecordingProblems = NO_PROBLEMS;
  /** Stopped recordings' saving and transcription problems, by id. */
  private stopped = new Map<string, RecordingProblems>();
  private subscribers = new Set<() => void>();

  constructor() {
    const bus = ipc();
    const set = (change: Partial<RecordingProblems>) => {
      this.live = { ...this.live, ...change };
      this.notify();
    };
    bus.listen("microphone-unavailable", (p) => set({ micError: textOf(p, "error") ?? "no input device" }));
    bus.listen("microphone-restored", () => set({ micError: null }));
    bus.listen("system-audio-error", (p) => set({ systemAudioError: textOf(p, "error") ?? "the system audio cannot be recorded" }));
    bus.listen("system-audio-restored", () => set({ systemAudioError: null }));
    bus.listen("recording-save-failed", (p) => {
      const waiting = p && typeof p === "object" ? (p as { waitingForRoom?: unknown }).waitingForRoom === true : false;
      set({
        saveError: textOf(p, "error") ?? "the audio could not be written",
        savedSeconds: numberOf(p, "savedSeconds"),
        waitingForRoom: waiting,
        lostSeconds: null,
      });
    });
    // The full disk has room again: the error stays (the stopped view tells what was lost).
    bus.listen("recording-save-resumed", (p) =>
      set({ waitingForRoom: false, savedSeconds: null, lostSeconds: numberOf(p, "lostSeconds") ?? 0 }),
    );
    bus.listen("speech-model-error", (p) => set({ speechError: textOf(p, "error") ?? "the speech model could not be loaded" }));
    bus.listen("transcription-service-error", (p) => set({ serviceError: textOf(p, "error") ?? "it could not listen for audio" }));
    // The machine's "recording-stopped" names the recording that ended.
    bus.listen("recording-stopped", (id) => {
      const { saveError, savedSeconds, lostSeconds, speechError, serviceError } = this.live;
      if (typeof id === "string" && (saveError || speechError || serviceError))
        this.stopped.set(id, { ...NO_PROBLEMS, saveError, savedSeconds, lostSeconds, speechError, serviceError });
      this.live = NO_PROBLEMS;
      this.notify();
    });
  }

  of(id: string): RecordingProblems {
    return this.stopped.get(id) ?? NO_PROBLEMS;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private notify() {
    for (const fn of [...this.subscribers]) fn();
  }
}

let store: ProblemStore | null = null;

/** The window's store, listening from the first call on. */
export function problemStore(): ProblemStore {
  return (store ??= new ProblemStore());
}

/** The problems of the running recording (`live`), or those a stopped recording `id` had. */
export function useRecordingProblems(id: string | null, live: boolean): RecordingProblems {
  const s = problemStore();
  const read = () => (live ? s.live : id ? s.of(id) : NO_PROBLEMS);
  const [problems, setProblems] = useState(read);
  useEffect(() => {
    setProblems(read());
    return s.subscribe(() => setProblems(read()));
  }, [id, live]);
  return problems;
}

/** The end of an error text after its last ": " (the system's reason, without the file path). */
export function shortReason(error: string): string {
  const i = error.lastIndexOf(": ");
  return i >= 0 ? error.slice(i + 2) : error;
}

/** A length in seconds as the views say it: "14 s", "2 min 5 s". */
export function spokenLength(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  return s % 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s / 60} min`;
}

/** The sentences a recording's view shows for its problems, most serious first. */
export function problemSentences(p: RecordingProblems): string[] {
  const out: string[] = [];
  if (p.saveError !== null) {
    const reason = shortReason(p.saveError);
    if (p.lostSeconds !== null) {
      out.push(
        `Saving was interrupted: ${reason}. ${spokenLength(p.lostSeconds)} of audio could not be saved; the rest is saved.`,
      );
    } else if (p.waitingForRoom) {
      const kept = p.savedSeconds !== null ? ` ${spokenLength(p.savedSeconds)} of audio kept so far;` : "";
      out.push(`Not saving: ${reason}.${kept} saving goes on once the disk has room.`);
    } else {
      const kept =
        p.savedSeconds === null
          ? ""
          : p.savedSeconds > 0
            ? ` Only the first ${spokenLength(p.savedSeconds)} of audio were kept.`
            : " No audio was kept.";
      out.push(`Saving failed: ${reason}.${kept}`);
    }
  }
  if (p.micError !== null) out.push(`No microphone: ${shortReason(p.micError)}.`);
  if (p.systemAudioError !== null) out.push(`No system audio: ${shortReason(p.systemAudioError)}.`);
  const why = transcriptionProblem(p);
  if (why !== null) out.push(`No transcription: ${why}.`);
  return out;
}

/** Why the recording has no live transcript, as a clause ("the speech model could not be used (…)"), or null. */
export function transcriptionProblem(p: RecordingProblems): string | null {
  if (p.serviceError !== null) return `the transcription service could not start (${p.serviceError})`;
  if (p.speechError !== null) return `the speech model could not be used (${p.speechError})`;
  return null;
}
