// One row of a recording list: a button that opens the recording, its star beside it, and the
// row's context menu from the right button or the menu key.
import { durationLabel, rowTime } from "./list-logic";
import type { RecordingSummary } from "./recording";
import { MicIcon } from "../ui/icons";
import { rowMenuHandlers } from "../ui/menus";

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
    <div class={`row ${rec.is_favorite ? "favorite" : ""}`} data-id={rec.id} {...rowMenuHandlers(onMenu)}>
      <button class="row-open" onClick={onPick}>
        <span class="mic-tile"><MicIcon /></span>
        {/* The sub line takes the title's direction: both run from the right under an Arabic or Hebrew title. */}
        <span class="row-main" dir="auto">
          <span class="row-title">
            {rec.is_favorite ? <span class="star-filled" aria-hidden="true">★</span> : null}
            {rec.title}
          </span>
          <span class="row-sub muted">Me{minutes ? ` · ${minutes}` : ""}</span>
        </span>
        <span class="row-time muted">{rowTime(rec.created_at, group)}</span>
      </button>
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
