// The drawn part of a list view: the group headers and rows in view, placed at their offsets in a
// block as tall as the whole list.
import { visibleItems, type Item } from "../list-source";
import type { RecordingSummary } from "../recording";
import { RecordingRow } from "../RecordingRow";

export interface VirtualRowsProps {
  items: Item[];
  height: number;
  view: { top: number; height: number };
  toggleGroup: (name: string) => void;
  onPick: (r: RecordingSummary) => void;
  onStar: (r: RecordingSummary) => void;
  onMenu: (rec: RecordingSummary, x: number, y: number) => void;
}

export function VirtualRows({ items, height, view, toggleGroup, onPick, onStar, onMenu }: VirtualRowsProps) {
  return (
    <div class="vlist" style={{ height: `${height}px` }}>
      {visibleItems(items, view.top, view.height).map((it) =>
        it.kind === "header" ? (
          <section key={`g:${it.group.name}`} class="group" data-group={it.group.name} style={{ top: `${it.top}px` }}>
            <button class="group-header" onClick={() => toggleGroup(it.group.name)}>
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
