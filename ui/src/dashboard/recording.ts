// Helpers for the recording record as the page receives it (its type lives with the commands).
import type { Recording, RecordingSummary } from "../ipc/commands";

export type { Recording, RecordingSummary };

/** A list's row as a record to open: a whole row as it is, a summary with empty notes. */
export function asRecording(r: RecordingSummary): Recording {
  return typeof r.notes === "string" ? (r as Recording) : { ...r, notes: "" };
}

/** The stand-in for a recording id whose row cannot be read (yet). */
export function placeholderRecording(id: string, now = new Date()): Recording {
  const t = now.toISOString();
  return { id, created_at: t, visited_at: t, title: "New Recording", notes: "", participants: [], tags: [], is_favorite: false };
}

/** Minutes and two-digit seconds, minutes not wrapped at 60 (75:03). */
export function formatClock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** Whole seconds from a recording's creation to now, never below 0. */
export function elapsedSince(createdAt: string, now = Date.now()): number {
  const t = Date.parse(createdAt);
  return Number.isFinite(t) ? Math.max(0, Math.floor((now - t) / 1000)) : 0;
}
