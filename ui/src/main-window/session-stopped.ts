// The main window's answer to "session-stopped": bring the dashboard forward, close the live
// transcript window, and upload the recording when automatic upload is on.
import type { Recording } from "../ipc/commands";
import { ipc } from "../ipc/ipc";
import { getFlag, getItem, Keys } from "../storage";

export interface AudioWait {
  /** Pause between reads of the recording's row. */
  intervalMs: number;
  /** Reads before giving up (the stop's background task records the audio path). */
  attempts: number;
}

export const AUDIO_WAIT: AudioWait = { intervalMs: 1000, attempts: 60 };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * The row is read until the stop's background task has recorded the finished WAV file: at
 * "session-stopped" the teardown has only begun and the audio path is still empty. A recording
 * whose audio is not kept never gets a path and is not uploaded.
 */
async function recordingWithAudio(id: string, wait: AudioWait): Promise<Recording | null> {
  for (let i = 0; i < wait.attempts; i++) {
    const row = await ipc().invoke("get_recording", { id });
    if (!row) return null;
    if (row.audio_path) return row;
    await sleep(wait.intervalMs);
  }
  return null;
}

export async function onSessionStopped(payload: unknown, wait: AudioWait = AUDIO_WAIT): Promise<void> {
  const bus = ipc();
  try {
    await bus.invoke("open_dashboard_window");
    await bus.invoke("close_transcript_window").catch(() => {});
    if (!getFlag(Keys.autoUpload)) return;
    if ((await bus.invoke("is_authenticated")) !== true) return;
    const workspaceId = getItem(Keys.selectedWorkspace);
    if (!workspaceId) return;
    if (typeof payload !== "string" || !payload) return;
    const rec = await recordingWithAudio(payload, wait);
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
