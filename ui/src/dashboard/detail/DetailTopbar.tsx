// The detail view's top bar: the live clock or "Show in Folder", the star, and delete.
import { errorText, ipc } from "../../ipc/ipc";
import { formatClock } from "../recording";
import { showErrorToast } from "../toasts";
import { useElapsed } from "../useElapsed";
import { FolderIcon, TrashIcon } from "../../ui/icons";
import type { RecordingEdits } from "./useRecordingEdits";

export interface DetailTopbarProps {
  id: string;
  createdAt: string;
  live: boolean;
  paused: boolean;
  edits: RecordingEdits;
}

/** "Recording 12:05" with its dot, or "Paused" with the clock held: the one part of the view that
 * changes every second, so the tick re-renders only this. The dot pulses with the clock (dimmed on
 * odd seconds, drawn in the clock's own frame). */
function LiveStatus({ createdAt, paused }: { createdAt: string; paused: boolean }) {
  const elapsed = useElapsed(createdAt, !paused);
  return (
    <span class={`status-pill ${paused ? "paused" : "recording"}`}>
      <span class={`dot ${!paused && elapsed % 2 ? "dim" : ""}`} /> {paused ? "Paused" : "Recording"} {formatClock(elapsed)}
    </span>
  );
}

export function DetailTopbar({ id, createdAt, live, paused, edits }: DetailTopbarProps) {
  const { favorite } = edits;
  return (
    <div class="detail-topbar">
      {live ? (
        <LiveStatus createdAt={createdAt} paused={paused} />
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
