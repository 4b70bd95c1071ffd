// One row of the Recent Recordings list: the running recording, or a recording with its star, age,
// length and whether it has notes.
import type { Recording } from "../../dashboard/recording";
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
    <div
      class={"rec-row" + (selected ? " selected" : "")}
      data-id={r.id}
      onClick={onSelect}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY);
      }}
    >
      {live ? (
        <>
          <span>📻</span> <span class="badge live">LIVE</span> Recording in progress...
        </>
      ) : (
        <>
          <span>🎙</span>
          <div class="rec-text">
            <div>
              {r.is_favorite && "★ "}
              {r.title}
            </div>
            <div class="muted rec-meta">
              🕒 {timeAgo(new Date(r.created_at))}
              {r.duration ? ` • ${clock(r.duration)}` : ""}
              {r.notes ? " • 📄" : ""}
            </div>
          </div>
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
