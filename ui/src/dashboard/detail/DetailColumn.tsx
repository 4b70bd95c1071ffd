// The detail view's main column: the title (click to rename), the chips (date, owner, upload,
// saving) and the notes.
import { cloudWebBase } from "../../build-config";
import { getFlag, Keys } from "../../storage";
import type { Recording } from "../recording";
import { UploadIcon } from "../../ui/icons";
import type { NotesAutosave } from "./useNotesAutosave";
import type { RecordingEdits } from "./useRecordingEdits";
import type { UploadState } from "./useUpload";

function dateChip(iso: string): string {
  const d = new Date(iso);
  const now = new Date();
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (d.toDateString() === now.toDateString()) return "Today";
  if (d.toDateString() === y.toDateString()) return "Yesterday";
  return d.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export interface DetailColumnProps {
  recording: Recording;
  recRef: { current: Recording };
  live: boolean;
  edits: RecordingEdits;
  upload: UploadState;
  startUpload: () => Promise<void>;
  notes: NotesAutosave;
}

export function DetailColumn({ recording, recRef, live, edits, upload, startUpload, notes }: DetailColumnProps) {
  const { title, setTitle, editingTitle, setEditingTitle, saveTitle } = edits;
  const id = recording.id;
  const uploadLabel = upload.callId
    ? "Uploaded"
    : upload.stage === "checking"
      ? "Checking sign-in..."
      : upload.stage === "converting"
      ? "Converting..."
      : upload.stage === "uploading"
        ? `${Math.round(upload.progress)}%`
        : "Upload";
  const webLink = !!cloudWebBase(getFlag(Keys.useStaging));
  return (
    <div class="detail-column">
      {editingTitle ? (
        <input
          class="title-input"
          aria-label="Title"
          dir="auto"
          value={title}
          ref={(el) => el?.focus()}
          onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void saveTitle();
            if (e.key === "Escape") {
              setTitle(recRef.current.title);
              setEditingTitle(false);
            }
          }}
          onBlur={() => editingTitle && void saveTitle()}
        />
      ) : (
        <h1 class="detail-title">
          <button class="title-btn" title="Rename" data-view-focus onClick={() => setEditingTitle(true)}>
            <span class="title-text" dir="auto">{title}</span>
          </button>
        </h1>
      )}
      <div class="chips">
        <span class="chip">{dateChip(recording.created_at)}</span>
        <span class="chip">Me</span>
        <button
          class={`chip upload-chip ${upload.callId ? "uploaded" : ""}`}
          disabled={live || upload.stage !== "idle" || (!!upload.callId && !webLink)}
          title={upload.callId ? (webLink ? "Open in Ostrel" : "The Ostrel web app's address is not configured in this build") : "Upload to Ostrel"}
          onClick={() => void startUpload()}
        >
          <UploadIcon /> {uploadLabel}
        </button>
        {notes.saving ? <span class="saving muted">Saving...</span> : null}
      </div>
      <textarea
        class="notes"
        aria-label="Notes"
        dir="auto"
        placeholder="Write notes..."
        value={notes.notes.id === id ? notes.notes.edited : ""}
        onInput={(e) => notes.edit((e.target as HTMLTextAreaElement).value)}
      />
    </div>
  );
}
