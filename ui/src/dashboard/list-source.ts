// Where a recording list's rows come from, a page at a time, and which of them are drawn: the
// lists hold every recording their tab, filter or search names and draw only the rows in view.
import type { Group, Tab } from "./list-logic";
import type { CommandArgs, CommandResult } from "../ipc/commands";
import type { RecordingSummary } from "./recording";

/** Rows asked for at a time. */
export const PAGE_SIZE = 100;

export type ListSource = { kind: "all" } | { kind: "favorites" } | { kind: "search"; query: string };

/** The list a tab shows when nothing is searched. */
export const tabSource = (tab: Tab): ListSource => (tab === "favorites" ? { kind: "favorites" } : { kind: "all" });

/** The commands a list reads its rows with, each given its arguments (`{}` for none). */
type ListCommand = "get_favorite_recordings" | "search_recordings" | "list_recordings";
export type Invoke = <K extends ListCommand>(cmd: K, args: CommandArgs<K>) => Promise<CommandResult<K>>;

export interface Loaded {
  rows: RecordingSummary[];
  /** Nothing further to load for this source. */
  done: boolean;
}

const byNewest = (a: RecordingSummary, b: RecordingSummary) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0);

/** `more` appended to `rows`, less the ids `rows` already has (a new recording shifts the pages). */
function merge(rows: RecordingSummary[], more: RecordingSummary[]): RecordingSummary[] {
  const seen = new Set(rows.map((r) => r.id));
  return [...rows, ...more.filter((r) => !seen.has(r.id))];
}

/**
 * The next page of `source` after `loaded`: the whole library and a search newest first by
 * offset, each row asked for once; every favourite at once (newest first). The rows come without
 * their transcripts and notes, which a row does not show (a library page of whole rows is
 * megabytes); a recording opens with its whole row.
 */
export async function loadNext(invoke: Invoke, source: ListSource, loaded: RecordingSummary[]): Promise<Loaded> {
  if (source.kind === "favorites") {
    const all = await invoke("get_favorite_recordings", { summary: true });
    return { rows: [...all].sort(byNewest), done: true };
  }
  if (source.kind === "search") {
    const found = await invoke("search_recordings", { query: source.query, limit: PAGE_SIZE, offset: loaded.length, summary: true });
    return { rows: merge(loaded, found), done: found.length < PAGE_SIZE };
  }
  const page = await invoke("list_recordings", { limit: PAGE_SIZE, offset: loaded.length, summary: true });
  return { rows: merge(loaded, page), done: page.length < PAGE_SIZE };
}

// The first page of a tab's list, asked as the tab is chosen so that the request is under way
// while the view is drawn. The view's first load after that takes it, once; any other load drops it.
let ahead: { kind: ListSource["kind"]; page: Promise<Loaded> } | null = null;

/** Asks for the first page of `source` ahead of the view that will show it. */
export function askFirstPage(invoke: Invoke, source: ListSource): void {
  const page = loadNext(invoke, source, []);
  // A failure is the taking view's to report; one nobody takes is dropped.
  page.catch(() => undefined);
  ahead = { kind: source.kind, page };
}

/** The first page asked ahead for `source`, if that is what was asked; the slot is empty after. */
export function takeFirstPage(source: ListSource): Promise<Loaded> | null {
  const a = ahead;
  ahead = null;
  return a && source.kind !== "search" && a.kind === source.kind ? a.page : null;
}

/**
 * Whether the whole library, loaded newest first, already holds everything a filter starting at
 * `start` keeps: its oldest row is older than the start.
 */
export function pastFilter(rows: RecordingSummary[], start: number | null): boolean {
  if (start === null || rows.length === 0) return false;
  const t = Date.parse(rows[rows.length - 1].created_at);
  return Number.isFinite(t) && t < start;
}

export const HEADER_HEIGHT = 34;
export const ROW_HEIGHT = 52;

export type Item =
  | { kind: "header"; group: Group; open: boolean; top: number }
  | { kind: "row"; rec: RecordingSummary; group: string; top: number };

/** The groups as one column of headers and (for open groups) rows, each with its offset. */
export function layout(groups: Group[], open: Set<string>): { items: Item[]; height: number } {
  const items: Item[] = [];
  let top = 0;
  for (const g of groups) {
    const isOpen = open.has(g.name);
    items.push({ kind: "header", group: g, open: isOpen, top });
    top += HEADER_HEIGHT;
    if (!isOpen) continue;
    for (const rec of g.items) {
      items.push({ kind: "row", rec, group: g.name, top });
      top += ROW_HEIGHT;
    }
  }
  return { items, height: top };
}

/** The items that meet the view from `scrollTop` over `viewHeight`, with `margin` pixels either side. */
export function visibleItems(items: Item[], scrollTop: number, viewHeight: number, margin = 400): Item[] {
  const from = scrollTop - margin;
  const to = scrollTop + viewHeight + margin;
  // Items are in offset order: find the first that ends after `from`.
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const it = items[mid];
    const end = it.top + (it.kind === "header" ? HEADER_HEIGHT : ROW_HEIGHT);
    if (end <= from) lo = mid + 1;
    else hi = mid;
  }
  const out: Item[] = [];
  for (let i = lo; i < items.length && items[i].top < to; i++) out.push(items[i]);
  return out;
}
