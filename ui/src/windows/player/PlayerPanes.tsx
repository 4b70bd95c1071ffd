// The player's two panes: the transcript by speaker, and the notes with Edit, Save and Cancel.
import { lineLabel } from "../recordings-logic";
import type { PlayerEdits } from "./usePlayerEdits";
import type { PlayerRecording } from "./usePlayerRecording";

export function PlayerPanes({ rec, edits }: { rec: PlayerRecording; edits: PlayerEdits }) {
  const { lines, transcript, notes, edited, setEdited } = rec;
  const { editingNotes, setEditingNotes, saveNotes } = edits;
  return (
    <div class="panes">
      <section class="card" data-pane="transcript">
        <h3>Transcript</h3>
        {lines.length > 0 ? (
          lines.map((l) => (
            <p class={`line line-${l.source}`} data-source={l.source}>
              <strong class={`speaker speaker-${l.source}`}>{lineLabel(l.source)}:</strong> {l.text}
            </p>
          ))
        ) : transcript ? (
          <p>{transcript}</p>
        ) : (
          <p class="muted">No transcript available. Transcription will be added when Whisper is connected.</p>
        )}
      </section>
      <section class="card" data-pane="notes">
        <div class="row-between">
          <h3>Notes</h3>
          {editingNotes ? (
            <div class="row">
              <button class="btn small" onClick={() => void saveNotes()}>
                Save
              </button>
              <button
                class="btn small"
                onClick={() => {
                  setEdited(notes);
                  setEditingNotes(false);
                }}
              >
                Cancel
              </button>
            </div>
          ) : (
            <button
              class="btn small"
              title="Edit notes"
              onClick={() => {
                setEdited(notes);
                setEditingNotes(true);
              }}
            >
              Edit
            </button>
          )}
        </div>
        {editingNotes ? (
          <textarea
            class="text notes-area"
            dir="auto"
            placeholder="Add notes for this recording..."
            value={edited}
            onInput={(e) => setEdited((e.currentTarget as HTMLTextAreaElement).value)}
          />
        ) : notes ? (
          <p class="pre">{notes}</p>
        ) : (
          <p class="muted">No notes for this recording.</p>
        )}
      </section>
    </div>
  );
}
