// The live-transcript window's entries: lines of the transcript file, live "transcript" events,
// the 1500-entry cap and the de-duplication for display.
import { isGreeting } from "../recording/transcription-result";

export interface Entry {
  text: string;
  source: string;
  timestamp: number;
  is_final: boolean;
}

export const ENTRY_LIMIT = 1500;

/** The file's non-empty lines; "[Label] text" gives the label in lower case as the source. */
export function entriesFromFile(text: string, now = Date.now()): Entry[] {
  return text
    .split(/\r?\n/)
    .filter((l) => l.trim() !== "")
    .map((line, i) => {
      const m = /^\[([A-Za-z0-9_]+)\]\s*(.*)$/s.exec(line);
      return m
        ? { text: m[2], source: m[1].toLowerCase(), timestamp: now + i, is_final: true }
        : { text: line, source: "unknown", timestamp: now + i, is_final: true };
    });
}

/** Appends a live result, keeping the newest `ENTRY_LIMIT`; the service's greeting is no speech. */
export function appendEntry(list: Entry[], payload: unknown): Entry[] {
  if (!payload || typeof payload !== "object" || isGreeting(payload)) return list;
  const p = payload as Partial<Entry>;
  const e: Entry = {
    text: typeof p.text === "string" ? p.text : "",
    source: typeof p.source === "string" ? p.source : "unknown",
    timestamp: typeof p.timestamp === "number" ? p.timestamp : Date.now(),
    is_final: p.is_final !== false,
  };
  const next = [...list, e];
  return next.length > ENTRY_LIMIT ? next.slice(next.length - ENTRY_LIMIT) : next;
}

/** What tells shown entries apart: two with the same timestamp and text are one. */
export const entryKey = (e: Entry) => `${e.timestamp}\u0000${e.text}`;

/** Two entries with the same timestamp and text are shown once, the first kept. */
export function shownEntries(list: Entry[]): Entry[] {
  const seen = new Set<string>();
  return list.filter((e) => {
    const k = entryKey(e);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

/** Whether a shown entry is speech rather than the server's own messages. */
export function hasContent(shown: Entry[]): boolean {
  return shown.some((e) => e.source !== "other" && !e.text.toLowerCase().includes("transcription server"));
}

export const promptTranscript = (shown: Entry[]) => shown.map((e) => `[${e.source}] ${e.text}`).join("\n");
