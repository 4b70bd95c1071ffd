// The player's edits: the title (saved, then the window reloads) and the notes (Save writes the
// row and the notes file, Cancel drops the change).
import { useState } from "preact/hooks";
import type { Recording } from "../../dashboard/recording";
import { notesFileContent, retitleNotesFile } from "../../dashboard/detail/notes";
import { errorText, ipc } from "../../ipc/ipc";
import type { PlayerRecording } from "./usePlayerRecording";

export interface PlayerEdits {
  title: string;
  setTitle: (t: string) => void;
  editingTitle: boolean;
  setEditingTitle: (e: boolean) => void;
  editingNotes: boolean;
  setEditingNotes: (e: boolean) => void;
  saveTitle: () => Promise<void>;
  saveNotes: () => Promise<void>;
}

export function usePlayerEdits(r: Recording, rec: PlayerRecording): PlayerEdits {
  const bus = ipc();
  const [editingNotes, setEditingNotes] = useState(false);
  const [editingTitle, setEditingTitle] = useState(false);
  const [title, setTitle] = useState(r.title);
  const { edited, setNotes, setError } = rec;

  const saveTitle = async () => {
    try {
      // Each edit writes only its own columns; the row is read for the title of the notes file's
      // heading.
      const row = await bus.invoke("get_recording", { id: r.id });
      if (row) {
        await bus.invoke("update_recording_title", { id: r.id, title });
        await retitleNotesFile(r.id, row.title, title).catch((e) => console.error("Failed to write notes file:", e));
      }
      setEditingTitle(false);
      setTimeout(() => location.reload(), 100);
    } catch (e) {
      alert("Failed to update title: " + errorText(e));
    }
  };
  const saveNotes = async () => {
    try {
      const row = await bus.invoke("get_recording", { id: r.id });
      if (row) {
        await bus.invoke("update_recording_notes", { id: r.id, notes: edited });
        await bus.invoke("save_recording_notes_file", { recordingId: r.id, content: notesFileContent(row.title, edited) });
      }
      setNotes(edited);
      setEditingNotes(false);
    } catch {
      setError("Failed to save notes");
    }
  };

  return { title, setTitle, editingTitle, setEditingTitle, editingNotes, setEditingNotes, saveTitle, saveNotes };
}
