// The drawn part of a list view: the group headers and rows in view, placed at their offsets in a
// block as tall as the whole list. The arrow keys (and Home and End) move the focus from row to
// row, scrolling the row into view with room for its focus ring and, first in its group, the
// group's header; a row not drawn yet is focused once it is.
import { useLayoutEffect, useRef } from "preact/hooks";
import { ROW_HEIGHT, visibleItems, type Item } from "../list-source";
import type { RecordingSummary } from "../recording";
import { RecordingRow } from "../RecordingRow";
import { listStep, stepIndex } from "../../ui/menus";

export interface VirtualRowsProps {
  items: Item[];
  height: number;
  view: { top: number; height: number };
  scroller: { current: HTMLDivElement | null };
  toggleGroup: (name: string) => void;
  onPick: (r: RecordingSummary) => void;
  onStar: (r: RecordingSummary) => void;
  onMenu: (rec: RecordingSummary, x: number, y: number) => void;
}

const rowOpener = (list: Element | null, id: string) =>
  list?.querySelector<HTMLElement>(`.row[data-id="${CSS.escape(id)}"] .row-open`) ?? null;

/** Room kept in view above and below a row the keys move to, for its focus ring. */
const RING_ROOM = 6;

/**
 * Scrolls the least that shows the row with this id whole, its focus ring and, when it is the
 * first of its group, the group's header above it.
 */
function revealRow(s: HTMLElement, items: Item[], id: string): void {
  const at = items.findIndex((it) => it.kind === "row" && it.rec.id === id);
  if (at < 0) return;
  const before = items[at - 1];
  const top = Math.max(0, (before?.kind === "header" ? before.top : items[at].top) - RING_ROOM);
  const bottom = items[at].top + ROW_HEIGHT + RING_ROOM;
  if (top < s.scrollTop) s.scrollTop = top;
  else if (bottom > s.scrollTop + s.clientHeight) s.scrollTop = Math.min(top, bottom - s.clientHeight);
}

export function VirtualRows({ items, height, view, scroller, toggleGroup, onPick, onStar, onMenu }: VirtualRowsProps) {
  const list = useRef<HTMLDivElement>(null);
  // The row to focus once it is drawn.
  const pending = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (!pending.current) return;
    const el = rowOpener(list.current, pending.current);
    if (!el) return;
    pending.current = null;
    el.focus({ preventScroll: true });
  });

  const onKeyDown = (e: KeyboardEvent) => {
    const step = listStep(e);
    const row = (e.target as Element).closest?.(".row[data-id]");
    if (step === null || !row) return;
    e.preventDefault();
    const rows = items.filter((it): it is Extract<Item, { kind: "row" }> => it.kind === "row");
    const at = rows.findIndex((r) => r.rec.id === row.getAttribute("data-id"));
    if (at < 0) return;
    const to = rows[stepIndex(at, rows.length, step)];
    const el = rowOpener(list.current, to.rec.id);
    // A row not drawn yet is focused once the rows where it is are drawn.
    if (el) el.focus({ preventScroll: true });
    else pending.current = to.rec.id;
    if (scroller.current) revealRow(scroller.current, items, to.rec.id);
  };

  return (
    <div class="vlist" ref={list} style={{ height: `${height}px` }} onKeyDown={onKeyDown}>
      {visibleItems(items, view.top, view.height).map((it) =>
        it.kind === "header" ? (
          <section key={`g:${it.group.name}`} class="group" data-group={it.group.name} style={{ top: `${it.top}px` }}>
            <button class="group-header" aria-expanded={it.open} onClick={() => toggleGroup(it.group.name)}>
              <span aria-hidden="true">{it.open ? "▾" : "▸"}</span> <span class="group-name">{it.group.name}</span>{" "}
              <span class="group-count">{it.group.items.length}</span>
            </button>
          </section>
        ) : (
          <div key={it.rec.id} class="vlist-row" style={{ top: `${it.top}px` }}>
            <RecordingRow
              rec={it.rec}
              group={it.group}
              onPick={() => onPick(it.rec)}
              onStar={() => onStar(it.rec)}
              onMenu={(x, y) => onMenu(it.rec, x, y)}
            />
          </div>
        ),
      )}
    </div>
  );
}
