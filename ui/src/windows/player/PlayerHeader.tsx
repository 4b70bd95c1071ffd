// The player's heading: the title (with rename), the date and length, and close.
import type { Recording } from "../../dashboard/recording";
import { clock } from "../recordings-logic";
import type { PlayerEdits } from "./usePlayerEdits";

export function PlayerHeader({ r, duration, edits, onClose }: { r: Recording; duration: number; edits: PlayerEdits; onClose: () => void }) {
  const { title, setTitle, editingTitle, setEditingTitle, saveTitle } = edits;
  return (
    <div class="row-between">
      <div>
        {editingTitle ? (
          <div class="row">
            <input
              class="text"
              aria-label="Title"
              value={title}
              onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void saveTitle();
                if (e.key === "Escape") {
                  setTitle(r.title);
                  setEditingTitle(false);
                }
              }}
            />
            <button class="btn small" aria-label="Save title" onClick={() => void saveTitle()}>
              ✓
            </button>
          </div>
        ) : (
          <h2>
            {r.title}{" "}
            <button class="btn small" title="Rename" aria-label="Rename" onClick={() => setEditingTitle(true)}>
              ✎
            </button>
          </h2>
        )}
        <p class="muted">
          {new Date(r.created_at).toLocaleString()} • {clock(duration)}
        </p>
      </div>
      <button aria-label="Close player" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
