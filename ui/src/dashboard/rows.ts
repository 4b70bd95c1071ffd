// The dashboard's reads of the recording that is running and of one stored row (the detail view
// reads a row again before each change so the change keeps the other fields).
import { ipc } from "../ipc/ipc";
import type { Recording } from "./recording";

export async function currentId(): Promise<string | null> {
  return (await ipc().invoke("get_current_recording_id")) ?? null;
}

export async function readRow(id: string): Promise<Recording | null> {
  return (await ipc().invoke("get_recording", { id })) ?? null;
}

/** Runs `f` after `ms`; the effect that owns the list clears what is still pending when it ends. */
export type Later = (ms: number, f: () => void) => void;

export function timerList(): { later: Later; clear: () => void } {
  const timers: ReturnType<typeof setTimeout>[] = [];
  return { later: (ms, f) => void timers.push(setTimeout(f, ms)), clear: () => timers.forEach(clearTimeout) };
}
