// The main window's answer to "session-stopped": bring the dashboard forward, close the live
// transcript window, and upload the recording when automatic upload is on.
import type { Recording } from "../ipc/commands";
import { ipc, type Ipc, type Unlisten } from "../ipc/ipc";
import { getFlag, getItem, Keys } from "../storage";

export interface AudioWait {
  /** Longest wait for the save task to finish the recording's WAV file. */
  savedMs: number;
  /** Pause between reads of the recording's row once the file is finished. */
  intervalMs: number;
  /** Reads before giving up (the stop's background task records the audio path). */
  attempts: number;
}

export const AUDIO_WAIT: AudioWait = { savedMs: 60_000, intervalMs: 250, attempts: 40 };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** How many finished recordings are remembered for a "session-stopped" that comes after them. */
const KEPT = 8;

/**
 * The recordings whose WAV file the save task has finished: "recording-audio-ready" when it closed
 * the file, "recording-save-failed" when it cut the file short after a failure. This usually comes
 * after "session-stopped", but before it when the mixer ended by itself, so the last ids are kept.
 */
export class SavedAudio {
  private saved: string[] = [];
  private waiters = new Map<string, Set<() => void>>();
  private offs: Unlisten[];

  constructor(bus: Ipc) {
    this.offs = [
      bus.listen("recording-audio-ready", (p) => this.mark(p)),
      bus.listen("recording-save-failed", (p) =>
        this.mark(p && typeof p === "object" ? (p as { recordingId?: unknown }).recordingId : undefined),
      ),
    ];
  }

  close(): void {
    this.offs.forEach((off) => off());
  }

  /** Resolves true once the recording's file is finished, false when `ms` pass first. */
  wait(id: string, ms: number): Promise<boolean> {
    if (this.saved.includes(id)) return Promise.resolve(true);
    return new Promise((resolve) => {
      let set = this.waiters.get(id);
      if (!set) this.waiters.set(id, (set = new Set()));
      const entry = () => finish(true);
      const timer = setTimeout(() => finish(false), ms);
      const finish = (ok: boolean) => {
        clearTimeout(timer);
        set!.delete(entry);
        if (!set!.size) this.waiters.delete(id);
        resolve(ok);
      };
      set.add(entry);
    });
  }

  private mark(id: unknown): void {
    if (typeof id !== "string" || !id) return;
    this.saved.push(id);
    if (this.saved.length > KEPT) this.saved.shift();
    for (const entry of [...(this.waiters.get(id) ?? [])]) entry();
  }
}

/**
 * The recording once its WAV file is finished and its row names it. At "session-stopped" the
 * teardown has only begun: the save task finishes the file later, and the stop's background task
 * records the audio path only after the stop has answered. That write sends no event, so the row is
 * read again at an interval until the path is there; a recording whose audio is not kept (and one
 * ended by stop-and-open) never gets one and is not uploaded. A file still unfinished when the wait
 * ends (a save task that hangs) is not waited for longer: the row decides, as for any other.
 */
async function recordingWithAudio(id: string, saved: SavedAudio, wait: AudioWait): Promise<Recording | null> {
  await saved.wait(id, wait.savedMs);
  return rowOnceItHolds(id, (row) => !!row.audio_path, wait);
}

/**
 * The recording's row once `done` holds for it, read again every `wait.intervalMs` (at most
 * `wait.attempts` reads); null when the row is gone or never gets there. The stop's background task
 * writes the row's end, length and audio path after "session-stopped" and sends no event of its
 * own, so a view that shows them reads the row until they are there.
 */
export async function rowOnceItHolds(
  id: string,
  done: (row: Recording) => boolean,
  wait: Pick<AudioWait, "intervalMs" | "attempts"> = AUDIO_WAIT,
): Promise<Recording | null> {
  for (let i = 0; i < wait.attempts; i++) {
    if (i) await sleep(wait.intervalMs);
    const row = await ipc().invoke("get_recording", { id });
    if (!row) return null;
    if (done(row)) return row;
  }
  return null;
}

export async function onSessionStopped(payload: unknown, saved: SavedAudio, wait: AudioWait = AUDIO_WAIT): Promise<void> {
  const bus = ipc();
  try {
    await bus.invoke("open_dashboard_window");
    await bus
      .invoke("close_transcript_window")
      .catch((e) => console.error("Failed to close the transcript window:", e));
    if (!getFlag(Keys.autoUpload)) return;
    if ((await bus.invoke("is_authenticated")) !== true) return;
    const workspaceId = getItem(Keys.selectedWorkspace);
    if (!workspaceId) return;
    if (typeof payload !== "string" || !payload) return;
    const rec = await recordingWithAudio(payload, saved, wait);
    if (!rec) return;
    await bus.invoke("upload_recording", {
      filePath: rec.audio_path!,
      workspaceId,
      title: rec.title,
      useStaging: getItem(Keys.useStaging) === "true",
    });
  } catch {
    // every failure of this handler ends it silently
  }
}

/** The main window's "session-stopped" handler, with the save task's events it waits for. */
export function listenSessionStopped(bus: Ipc): Unlisten {
  const saved = new SavedAudio(bus);
  const off = bus.listen("session-stopped", (p) => void onSessionStopped(p, saved));
  return () => {
    off();
    saved.close();
  };
}
