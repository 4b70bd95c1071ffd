// Texts and ranges of the Recent Recordings window: the time since creation in words, month
// ranges for paging, and the row transcript's labels.

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many.replace("{{count}}", String(n)));

function wholeMonths(from: Date, to: Date): number {
  let m = (to.getFullYear() - from.getFullYear()) * 12 + (to.getMonth() - from.getMonth());
  if (to.getDate() < from.getDate()) m -= 1;
  return m;
}

/** The distance between `created` and `now` in words, with " ago" (or "in " for the future). */
export function timeAgo(created: Date, now = new Date()): string {
  const future = created.getTime() > now.getTime();
  const [a, b] = future ? [now, created] : [created, now];
  const m = Math.round((b.getTime() - a.getTime()) / 60000);
  let words: string;
  if (m === 0) words = "less than a minute";
  else if (m === 1) words = "1 minute";
  else if (m < 45) words = `${m} minutes`;
  else if (m < 90) words = "about 1 hour";
  else if (m < 1440) words = `about ${Math.round(m / 60)} hours`;
  else if (m < 2520) words = "1 day";
  else if (m < 43200) words = `${Math.round(m / 1440)} days`;
  else if (m < 86400) words = plural(Math.round(m / 43200), "about 1 month", "about {{count}} months");
  else {
    const months = wholeMonths(a, b);
    if (months < 12) words = plural(Math.round(m / 43200), "1 month", "{{count}} months");
    else {
      const y = Math.trunc(months / 12);
      const r = months % 12;
      if (r < 3) words = plural(y, "about 1 year", "about {{count}} years");
      else if (r < 9) words = plural(y, "over 1 year", "over {{count}} years");
      else words = plural(y + 1, "almost 1 year", "almost {{count}} years");
    }
  }
  return future ? `in ${words}` : `${words} ago`;
}

/** The calendar month `offset` months before the one of `now`, from local midnight of day 1 to its last millisecond. */
export function monthRange(offset: number, now = new Date()): { start: string; end: string } {
  const start = new Date(now.getFullYear(), now.getMonth() - offset, 1);
  const end = new Date(now.getFullYear(), now.getMonth() - offset + 1, 1);
  return { start: start.toISOString(), end: new Date(end.getTime() - 1).toISOString() };
}

/** Hours, two-digit minutes and seconds from an hour on; else minutes and two-digit seconds. */
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(mm).padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
}

export type LineSource = "mic" | "speaker" | "mixed" | "other";
export interface Line {
  text: string;
  timestamp: number;
  source: LineSource;
}

/**
 * Lines of a row's transcript: "You:"/"Mic:" are the microphone, "Speaker:"/"System:" the system
 * audio; rows hold the transcript file's "[Mic] …"/"[System] …" form too, read the same way.
 */
export function rowLines(text: string, now = Date.now()): Line[] {
  return text
    .split(/\r?\n/)
    .filter((l) => l.trim() !== "")
    .map((line, i) => {
      const m = /^(You|Speaker|Mic|System):\s*(.+)$/.exec(line) ?? /^\[(Mic|System)\]\s*(.+)$/.exec(line);
      if (!m) return { text: line, timestamp: now + i, source: "other" as const };
      return { text: m[2], timestamp: now + i, source: m[1] === "You" || m[1] === "Mic" ? ("mic" as const) : ("speaker" as const) };
    });
}

/** Lines of a transcript file: "[Mic]" and "[System]" labels, anything else other. */
export function fileLines(text: string, now = Date.now()): Line[] {
  return text
    .split(/\r?\n/)
    .filter((l) => l.trim() !== "")
    .map((line, i) => {
      const m = /^\[(Mic|System)\]\s*(.*)$/.exec(line);
      if (!m) return { text: line, timestamp: now + i, source: "other" as const };
      return { text: m[2], timestamp: now + i, source: m[1] === "Mic" ? ("mic" as const) : ("speaker" as const) };
    });
}

export const lineLabel = (s: LineSource) => (s === "mic" ? "Mic" : s === "speaker" ? "System" : "Other");
