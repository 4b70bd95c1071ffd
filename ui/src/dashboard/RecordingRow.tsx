// One row of a recording list.
import { durationLabel, rowTime } from "./list-logic";
import type { RecordingSummary } from "./recording";
import { MicIcon } from "../ui/icons";

export interface RecordingRowProps {
  rec: RecordingSummary;
  /** The group the row is shown under: rows outside "Today" and "Yesterday" show their date. */
  group: string;
  onPick: () => void;
  onStar: () => void;
  onMenu: (x: number, y: number) => void;
}

export function RecordingRow({ rec, group, onPick, onStar, onMenu }: RecordingRowProps) {
  const minutes = durationLabel(rec.duration);
  return (
    <div
      class={`row ${rec.is_favorite ? "favorite" : ""}`}
      data-id={rec.id}
      role="button"
      tabIndex={0}
      onClick={onPick}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onMenu(e.clientX, e.clientY);
      }}
    >
      <span class="mic-tile"><MicIcon /></span>
      <div class="row-main">
        <div class="row-title">
          {rec.is_favorite ? <span class="star-filled" aria-hidden="true">★</span> : null}
          {rec.title}
        </div>
        <div class="row-sub muted">Me{minutes ? ` · ${minutes}` : ""}</div>
      </div>
      <span class="row-time muted">{rowTime(rec.created_at, group)}</span>
      <button
        class="row-star"
        title={rec.is_favorite ? "Remove from favorites" : "Add to favorites"}
        aria-label={rec.is_favorite ? "Remove from favorites" : "Add to favorites"}
        onClick={(e) => {
          e.stopPropagation();
          onStar();
        }}
      >
        {rec.is_favorite ? "★" : "☆"}
      </button>
    </div>
  );
}
