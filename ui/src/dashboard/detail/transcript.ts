// Transcript lines of the detail view: parsed from the stored text, or added as live results.
import { useEffect, useState } from "preact/hooks";
import { isGreeting } from "../../recording/transcription-result";

export type Source = "mic" | "speaker" | "other";

export interface Line {
  text: string;
  timestamp: number;
  source: Source;
  /** When a live result arrived; stored transcripts carry no times. */
  heardAt?: number;
  /** The service's own time of a live result, which a delivery of it again carries too. */
  said?: number;
}

export const LIVE_LINE_LIMIT = 1500;

/** The same line of a transcript, whether stored or heard live. */
export const sameLine = (a: Line, b: Line) => a.text === b.text && a.source === b.source;

const LABELLED = /^\[(Mic|System)\] *(.+)$/;

/** Every non-empty line; "[Mic] …" and "[System] …" carry their source, others stay whole. */
export function parseTranscript(text: string, now = Date.now()): Line[] {
  return text
    .split(/\r?\n/)
    .filter((l) => l.trim() !== "")
    .map((line, i) => {
      const m = LABELLED.exec(line);
      if (m && m[2].trim() !== "") return { text: m[2], timestamp: now + i, source: m[1] === "Mic" ? "mic" : "speaker" };
      return { text: line, timestamp: now + i, source: "other" };
    });
}

/**
 * A live result appended: the last line delivered again (the same text and source, and the same
 * service time when the result carries one) is dropped, and so is the service's greeting, which is
 * no speech; the newest 1500 stay. The same words said again, with a time of their own, are a line
 * of their own, as in the stored transcript.
 */
export function addLiveLine(lines: Line[], text: string, eventSource: unknown, now = Date.now(), said?: unknown): Line[] {
  return addLiveLines(lines, [{ text, source: eventSource, heardAt: now, said }]);
}

/** A live result as it came, before it becomes a line. */
export interface LiveResult {
  text: string;
  source: unknown;
  heardAt: number;
  /** The result's `timestamp`, when it has one. */
  said?: unknown;
}

/** Several live results appended as addLiveLine appends each, copying the list once. */
export function addLiveLines(lines: Line[], results: LiveResult[]): Line[] {
  const added: Line[] = [];
  let last: Line | undefined = lines[lines.length - 1];
  for (const { text, source: eventSource, heardAt, said: stamp } of results) {
    if (isGreeting({ text, source: eventSource })) continue;
    const source: Source = eventSource === "mic" ? "mic" : "speaker";
    const said = typeof stamp === "number" && Number.isFinite(stamp) ? stamp : undefined;
    if (last && last.text === text && last.source === source && last.said === said) continue;
    last = { text, timestamp: heardAt, source, heardAt, ...(said !== undefined ? { said } : {}) };
    added.push(last);
  }
  if (!added.length) return lines;
  const keep = Math.max(0, lines.length + added.length - LIVE_LINE_LIMIT);
  return keep >= lines.length ? added.slice(keep - lines.length) : lines.slice(keep).concat(added);
}

/**
 * The lines of the recording shown, held outside any component: only the views that draw them
 * follow them (useLines), so a line, which comes every second or two while recording, re-renders
 * the transcript panel and not the detail view around it. Readers that act on a click read
 * `lines` then.
 */
export class LineStore {
  private value: Line[] = [];
  private subscribers = new Set<() => void>();
  /** Live results not yet in `value`: a burst of them (the events held while the page loaded, or
   * sent to a busy window) becomes one new list and one render a frame, not one of each a result. */
  private pending: LiveResult[] = [];
  private frame: number | null = null;

  get lines(): Line[] {
    this.flush();
    return this.value;
  }

  /** Replaces the lines, or changes them through `next`; the followers hear only a change. */
  set(next: Line[] | ((lines: Line[]) => Line[])): void {
    this.flush();
    this.assign(typeof next === "function" ? next(this.value) : next);
  }

  /** A live result, in the lines by the next frame (or the next read of `lines`). */
  append(text: string, source: unknown, heardAt = Date.now(), said?: unknown): void {
    this.pending.push({ text, source, heardAt, said });
    // A window out of sight gets no frames: past two lists' worth waiting, the older list's worth
    // is applied (the followers hear of it at the frame, with the rest).
    if (this.pending.length > 2 * LIVE_LINE_LIMIT) this.value = addLiveLines(this.value, this.pending.splice(0, LIVE_LINE_LIMIT));
    this.frame ??= requestAnimationFrame(() => {
      this.frame = null;
      this.flush();
    });
  }

  /** Drops the live results still waiting (the recording shown changed). */
  clear(): void {
    this.pending = [];
    this.assign([]);
  }

  private flush(): void {
    if (!this.pending.length) return;
    const results = this.pending;
    this.pending = [];
    this.assign(addLiveLines(this.value, results));
  }

  private assign(value: Line[]): void {
    if (value === this.value) return;
    this.value = value;
    for (const fn of [...this.subscribers]) fn();
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
}

/** The store's lines, re-rendering the calling component when they change. */
export function useLines(store: LineStore): Line[] {
  const [lines, setLines] = useState(store.lines);
  useEffect(() => {
    setLines(store.lines);
    return store.subscribe(() => setLines(store.lines));
  }, [store]);
  return lines;
}

/** Some line of speech that is not the transcription server's greeting. */
export function hasUsableTranscript(lines: Line[]): boolean {
  return lines.some((l) => l.source !== "other" && !l.text.toLowerCase().includes("transcription server"));
}

/** The lines as the catch-up question sends them: "[mic] text", one a line. */
export function transcriptForPrompt(lines: Line[]): string {
  return lines.map((l) => `[${l.source}] ${l.text}`).join("\n");
}

let clockFormat: Intl.DateTimeFormat | null = null;

/** A live line's time as the locale writes a time of day ("1:05:09 PM"), through one formatter
 * made once: building one for every call costs thirty times as much as formatting. */
export function clockTime(ms: number): string {
  clockFormat ??= new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "numeric", second: "numeric" });
  return clockFormat.format(ms);
}

/** The rows of a list of `heights` (pixels, top to bottom) that meet the view from `top` to
 * `top + height` widened by `margin` on both sides: [first, end) with the offset of the first row,
 * of the end and of the whole list. */
export function rowsInView(heights: number[], top: number, height: number, margin: number) {
  let y = 0;
  let first = heights.length;
  let firstTop = 0;
  let end = heights.length;
  let endTop = 0;
  for (let i = 0; i < heights.length; i++) {
    if (first === heights.length && y + heights[i] > top - margin) {
      first = i;
      firstTop = y;
    }
    if (y >= top + height + margin) {
      end = i;
      endTop = y;
      break;
    }
    y += heights[i];
  }
  let total = y;
  if (end === heights.length) {
    endTop = y;
  } else {
    for (let i = end; i < heights.length; i++) total += heights[i];
  }
  if (first === heights.length) firstTop = endTop;
  return { first: Math.min(first, end), end, firstTop, endTop, total };
}
