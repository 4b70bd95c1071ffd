// What the recording lists show: the time filters, the grouping by period and the row texts.
import type { RecordingSummary } from "./recording";

export type TimeFilter = "all" | "today" | "week" | "month";
export type Tab = "home" | "recordings" | "favorites";

const DAY = 86_400_000;

function localMidnight(now: Date): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate());
}

function addDays(d: Date, days: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days);
}

/**
 * The first creation time a time filter keeps: today's local midnight, 7 or 30 days before it; null
 * for "all". Every filter runs up to (not including) the next midnight, so each includes today.
 */
export function filterStart(filter: TimeFilter, now = new Date()): number | null {
  const midnight = localMidnight(now);
  if (filter === "today") return midnight.getTime();
  if (filter === "week") return addDays(midnight, -7).getTime();
  if (filter === "month") return addDays(midnight, -30).getTime();
  return null;
}

/** The loaded list less what the tab and the time filter leave out. */
export function filterRecordings<R extends RecordingSummary>(list: R[], tab: Tab, filter: TimeFilter, now = new Date()): R[] {
  const start = filterStart(filter, now);
  const next = addDays(localMidnight(now), 1).getTime();
  return list.filter((r) => {
    if (tab === "favorites" && !r.is_favorite) return false;
    if (start === null) return true;
    const t = Date.parse(r.created_at);
    return Number.isFinite(t) && t >= start && t < next;
  });
}

export const FIXED_GROUPS = ["Today", "Yesterday", "This Week", "This Month"] as const;

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The period a recording is grouped under, by its local creation time. */
export function groupName(createdAt: Date, now = new Date()): string {
  if (sameDay(createdAt, now)) return "Today";
  if (sameDay(createdAt, addDays(now, -1))) return "Yesterday";
  const t = createdAt.getTime();
  if (t > now.getTime() - 7 * DAY) return "This Week";
  if (t > now.getTime() - 30 * DAY) return "This Month";
  return createdAt.toLocaleDateString("en-US", { month: "long", year: "numeric" });
}

export interface Group<R extends RecordingSummary = RecordingSummary> {
  name: string;
  items: R[];
}

/** Groups in the order Today, Yesterday, This Week, This Month, then months as they first occur. */
export function groupRecordings<R extends RecordingSummary>(list: R[], now = new Date()): Group<R>[] {
  const byName = new Map<string, R[]>();
  for (const r of list) {
    const name = groupName(new Date(r.created_at), now);
    let items = byName.get(name);
    if (!items) byName.set(name, (items = []));
    items.push(r);
  }
  const fixed: Group<R>[] = FIXED_GROUPS.filter((n) => byName.has(n)).map((n) => ({ name: n, items: byName.get(n)! }));
  const months = [...byName.entries()]
    .filter(([n]) => !(FIXED_GROUPS as readonly string[]).includes(n))
    .map(([name, items]) => ({ name, items }));
  return [...fixed, ...months];
}

/** Local time of day in 12-hour form, the hour unpadded: 3:05 PM. */
export function timeOfDay(iso: string): string {
  const d = new Date(iso);
  if (!Number.isFinite(d.getTime())) return "";
  const h = d.getHours() % 12 || 12;
  return `${h}:${String(d.getMinutes()).padStart(2, "0")} ${d.getHours() < 12 ? "AM" : "PM"}`;
}

const SHORT_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/**
 * The time a row shows: the time of day under "Today" and "Yesterday", else the local date before
 * it (the year too when it is not the current one): "Dec 9, 3:05 PM", "Mar 3, 2024, 9:00 AM".
 */
export function rowTime(iso: string, group: string, now = new Date()): string {
  const clock = timeOfDay(iso);
  if (!clock || group === "Today" || group === "Yesterday") return clock;
  const d = new Date(iso);
  const year = d.getFullYear() === now.getFullYear() ? "" : `, ${d.getFullYear()}`;
  return `${SHORT_MONTHS[d.getMonth()]} ${d.getDate()}${year}, ${clock}`;
}

/** Whole minutes of a duration, or null when there is none to show. */
export function durationLabel(duration: number | null | undefined): string | null {
  if (typeof duration !== "number" || !duration) return null;
  return `${Math.floor(duration / 60)} min`;
}

/** ISO 8601 UTC with milliseconds: the form the range command takes. */
export function rangeFrom(now: Date, hoursBack: number): { start: string; end: string } {
  return { start: new Date(now.getTime() - hoursBack * 3_600_000).toISOString(), end: now.toISOString() };
}

/** The empty state's two lines (and whether to offer "Show all recordings"). */
export function emptyState(tab: Tab, search: string, loadedAny: boolean, filter: TimeFilter): [string, string, boolean] {
  if (tab === "favorites") return ["No favorite recordings yet", "Star recordings to see them here", false];
  if (search.trim()) return ["No recordings found", "Try a different search term", false];
  if (loadedAny) {
    const first = { today: "No recordings today", week: "No recordings from last week", month: "No recordings from last month", all: "No recordings found" }[filter];
    return [first, "Your recordings from other time periods are still available", true];
  }
  return ["No recordings yet", "Start recording to see your recordings here", false];
}
