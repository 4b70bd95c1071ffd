// The small parts of a list view: the time filter bar, the "Recording Now" row and a row's context
// menu.
import type { TimeFilter } from "../list-logic";
import { formatClock, type RecordingSummary } from "../recording";
import { MicIcon, TrashIcon } from "../../ui/icons";
import { ContextMenu } from "../../ui/menus";
import { useElapsed } from "../useElapsed";

const FILTERS: [TimeFilter, string][] = [["all", "All"], ["today", "Today"], ["week", "This Week"], ["month", "This Month"]];

export function FilterBar({ filter, setFilter }: { filter: TimeFilter; setFilter: (f: TimeFilter) => void }) {
  return (
    <div class="filter-bar" role="group" aria-label="Time filter">
      {FILTERS.map(([f, label]) => (
        <button
          key={f}
          class={`filter ${filter === f ? "active" : ""}`}
          data-filter={f}
          // The list's first control: where the keyboard lands when the list comes back.
          data-view-focus={f === "all" ? "" : undefined}
          onClick={() => setFilter(f)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function RecordingNow({ live, onPick }: { live: RecordingSummary; onPick: (r: RecordingSummary) => void }) {
  const elapsed = useElapsed(live.created_at, true);
  return (
    <section class="recording-now">
      <h3><span class="pulse-dot" /> Recording Now</h3>
      <button class="row row-live" data-id={live.id} onClick={() => onPick(live)}>
        <span class="mic-tile"><MicIcon /></span>
        <span class="row-title" dir="auto">{live.title}</span>
        <span class="muted">{formatClock(elapsed)} elapsed</span>
        <span class="live-bars"><i /><i /><i /></span>
        <span class="live-label">Live</span>
      </button>
    </section>
  );
}

export interface MenuAt {
  rec: RecordingSummary;
  x: number;
  y: number;
}

export interface RowMenuProps {
  menu: MenuAt;
  onPick: (r: RecordingSummary) => void;
  onStar: (r: RecordingSummary) => void;
  onDelete: (r: RecordingSummary) => void;
  onClose: () => void;
}

export function RowMenu({ menu, onPick, onStar, onDelete, onClose }: RowMenuProps) {
  return (
    <ContextMenu x={menu.x} y={menu.y} onClose={onClose}>
      <button role="menuitem" onClick={() => onPick(menu.rec)}>▶ Open Recording</button>
      <button role="menuitem" onClick={() => onStar(menu.rec)}>
        {menu.rec.is_favorite ? "☆ Remove from Favorites" : "★ Add to Favorites"}
      </button>
      <hr />
      <button role="menuitem" class="destructive" onClick={() => onDelete(menu.rec)}><TrashIcon /> Delete Recording</button>
    </ContextMenu>
  );
}
