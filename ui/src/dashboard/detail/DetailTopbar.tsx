// The detail view's top bar: the live clock or "Show in Folder", the star, and delete.
import { errorText, ipc } from "../../ipc/ipc";
import { formatClock } from "../recording";
import { showErrorToast } from "../toasts";
import { FolderIcon, TrashIcon } from "../../ui/icons";
import type { RecordingEdits } from "./useRecordingEdits";

export interface DetailTopbarProps {
  id: string;
  live: boolean;
  paused: boolean;
  elapsed: number;
  edits: RecordingEdits;
}

export function DetailTopbar({ id, live, paused, elapsed, edits }: DetailTopbarProps) {
  const { favorite } = edits;
  return (
    <div class="detail-topbar">
      {live ? (
        <span class={`status-pill ${paused ? "paused" : "recording"}`}>
          {/* The dot pulses with the clock: dimmed on odd seconds, drawn in the clock's own frame. */}
          <span class={`dot ${!paused && elapsed % 2 ? "dim" : ""}`} /> {paused ? "Paused" : "Recording"} {formatClock(elapsed)}
        </span>
      ) : (
        <button class="icon-btn" title="Show in Folder" aria-label="Show in Folder"
          onClick={() =>
            ipc()
              .invoke("audio_open", { sessionId: id })
              .catch((e) => {
                console.error("Failed to open the folder", e);
                showErrorToast("Could not show the recording's folder", { description: errorText(e) });
              })
          }>
          <FolderIcon />
        </button>
      )}
      <button class={`icon-btn star ${favorite ? "on" : ""}`} aria-label={favorite ? "Remove from favorites" : "Add to favorites"} onClick={() => void edits.toggleFavorite()}>
        {favorite ? "★" : "☆"}
      </button>
      {!live ? (
        <button class="icon-btn" title="Delete recording" aria-label="Delete recording" onClick={() => void edits.remove()}>
          <TrashIcon />
        </button>
      ) : null}
    </div>
  );
}
