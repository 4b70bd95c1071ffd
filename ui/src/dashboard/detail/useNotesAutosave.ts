// The notes of the recording shown: the text as typed and as last saved, saved to the row and to the
// notes file a second after the last change.
import { useEffect, useState } from "preact/hooks";
import { track } from "../../analytics";
import { ipc } from "../../ipc/ipc";
import { showFailure } from "../toasts";
import type { Recording } from "../recording";
import { notesFileContent } from "./notes";
import { readRow } from "./rows";

export const NOTES_SAVE_MS = 1000;

/** Notes carry the id they belong to, so a change of recording never saves one's text into another. */
export interface Notes {
  id: string;
  saved: string;
  edited: string;
}

export interface NotesAutosave {
  notes: Notes;
  saving: boolean;
  /** The text read from the row or the notes file for `rid`, if that recording is still the one shown. */
  loaded: (rid: string, text: string) => void;
  /** The text typed into the notes of the recording shown. */
  edit: (text: string) => void;
}

export function useNotesAutosave(recording: Recording, recRef: { current: Recording }): NotesAutosave {
  const id = recording.id;
  const [notes, setNotes] = useState<Notes>({ id, saved: recording.notes ?? "", edited: recording.notes ?? "" });
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    setNotes({ id, saved: recording.notes ?? "", edited: recording.notes ?? "" });
    setSaving(false);
  }, [id]);

  useEffect(() => {
    if (notes.id !== id || notes.edited === notes.saved) {
      setSaving(false);
      return;
    }
    setSaving(true);
    const { edited } = notes;
    const t = setTimeout(async () => {
      try {
        const row = await readRow(id);
        if (row) await ipc().invoke("update_recording", { recording: { ...row, notes: edited } });
        const heading = row?.title ?? recRef.current.title;
        await ipc().invoke("save_recording_notes_file", { recordingId: id, content: notesFileContent(heading, edited) });
        setNotes((n) => (n.id === id ? { ...n, saved: edited } : n));
        track("notes_saved", { note_length: edited.length });
      } catch (e) {
        showFailure("Failed to auto-save notes:", e);
      }
    }, NOTES_SAVE_MS);
    return () => clearTimeout(t);
  }, [notes, id]);

  return {
    notes,
    saving,
    loaded: (rid, text) => setNotes((n) => (n.id === rid ? { id: rid, saved: text, edited: text } : n)),
    edit: (v) => setNotes((n) => (n.id === id ? { ...n, edited: v } : n)),
  };
}
