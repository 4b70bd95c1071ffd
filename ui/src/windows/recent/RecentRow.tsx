// One row of the Recent Recordings list: the running recording, or a recording with its star, age,
// length and whether it has notes. The row's button selects it; the menu key or the right button
// opens its context menu.
import type { Recording } from "../../dashboard/recording";
import { rowMenuHandlers } from "../../ui/menus";
import { clock, timeAgo } from "../recordings-logic";

export interface RecentRowProps {
  r: Recording;
  live: boolean;
  selected: boolean;
  onSelect: () => void;
  onMenu: (x: number, y: number) => void;
  onStar: () => void;
}

export function RecentRow({ r, live, selected, onSelect, onMenu, onStar }: RecentRowProps) {
  return (
    <div class={"rec-row" + (selected ? " selected" : "")} data-id={r.id} {...rowMenuHandlers(onMenu)}>
      {live ? (
        <button class="rec-open" aria-pressed={selected} onClick={onSelect}>
          <span aria-hidden="true">📻</span> <span class="badge live">LIVE</span> Recording in progress...
        </button>
      ) : (
        <>
          <button class="rec-open" aria-pressed={selected} onClick={onSelect}>
            <span aria-hidden="true">🎙</span>
            <span class="rec-text" dir="auto">
              <span class="rec-title">
                {r.is_favorite && "★ "}
                {r.title}
              </span>
              <span class="muted rec-meta">
                🕒 {timeAgo(new Date(r.created_at))}
                {r.duration ? ` • ${clock(r.duration)}` : ""}
                {r.notes ? " • 📄" : ""}
              </span>
            </span>
          </button>
          <button
            class="star-btn"
            aria-label={r.is_favorite ? "Remove from Favorites" : "Add to Favorites"}
            onClick={(e) => {
              e.stopPropagation();
              onStar();
            }}
          >
            {r.is_favorite ? "★" : "☆"}
          </button>
        </>
      )}
    </div>
  );
}
