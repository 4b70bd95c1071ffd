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

/**
 * The entries and those shown (shownEntries of them), kept up as results come so that a line costs
 * the same however many are shown: a result joins the shown ones unless it repeats one there, and
 * the oldest entries that the limit drops leave them. Only when a dropped entry has a repeat
 * further on (which is then shown in its place) are the shown ones worked out anew.
 */
export class TranscriptEntries {
  entries: Entry[] = [];
  shown: Entry[] = [];
  /** How many entries have each entryKey. */
  private counts = new Map<string, number>();

  /** The newest `ENTRY_LIMIT` of `list` in place of the entries. */
  replace(list: Entry[]): void {
    this.entries = list.slice(Math.max(0, list.length - ENTRY_LIMIT));
    this.counts = new Map();
    for (const e of this.entries) this.count(entryKey(e), 1);
    this.shown = shownEntries(this.entries);
  }

  /** Appends a live result as appendEntry does; whether the shown entries changed. */
  append(payload: unknown): boolean {
    const before = this.entries;
    const wasShown = this.shown;
    const next = appendEntry(before, payload);
    if (next === before) return false;
    const added = next[next.length - 1];
    const dropped = before.slice(0, before.length + 1 - next.length);
    let again = false;
    for (const d of dropped) again = this.count(entryKey(d), -1) > 0 || again;
    this.entries = next;
    if (again) {
      this.count(entryKey(added), 1);
      this.shown = shownEntries(next);
      return true;
    }
    // The dropped entries that were shown are the first shown ones.
    let gone = 0;
    while (gone < this.shown.length && gone < dropped.length && dropped.includes(this.shown[gone])) gone++;
    const shown = gone ? this.shown.slice(gone) : this.shown;
    this.shown = this.count(entryKey(added), 1) === 1 ? shown.concat(added) : shown;
    return this.shown !== wasShown;
  }

  /** Adds `by` to the count of `key`; the new count. */
  private count(key: string, by: number): number {
    const n = (this.counts.get(key) ?? 0) + by;
    if (n > 0) this.counts.set(key, n);
    else this.counts.delete(key);
    return n;
  }
}

export const promptTranscript = (shown: Entry[]) => shown.map((e) => `[${e.source}] ${e.text}`).join("\n");
