// The notes of the recording shown: the text as typed and as last saved, saved to the row and to the
// notes file a second after the last change, and at once when the view leaves the recording.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import { ipc } from "../../ipc/ipc";
import { showFailure } from "../toasts";
import type { Recording } from "../recording";
import { notesFileContent } from "./notes";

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

/** A change not yet written, and the title of the notes file's heading. */
interface Pending {
  id: string;
  edited: string;
  title: string;
}

export function useNotesAutosave(recording: Recording, recRef: { current: Recording }): NotesAutosave {
  const id = recording.id;
  const [notes, setNotes] = useState<Notes>({ id, saved: recording.notes ?? "", edited: recording.notes ?? "" });
  const [saving, setSaving] = useState(false);
  const pending = useRef<Pending | null>(null);

  // Only the notes column is written, so the transcript lines and the stop's fields written
  // meanwhile stay; the file's heading carries the title shown. Both go out at once: a page that
  // is going away sends them and gets no answer.
  const write = async ({ id: rid, edited, title }: Pending) => {
    try {
      await Promise.all([
        ipc().invoke("update_recording_notes", { id: rid, notes: edited }),
        ipc().invoke("save_recording_notes_file", { recordingId: rid, content: notesFileContent(title, edited) }),
      ]);
      setNotes((n) => (n.id === rid ? { ...n, saved: edited } : n));
      track("notes_saved", { note_length: edited.length });
    } catch (e) {
      showFailure("Failed to auto-save notes:", e);
    }
  };
  const flush = () => {
    const p = pending.current;
    pending.current = null;
    if (p) void write(p);
  };

  // Leaving the recording (another one, back, another tab) writes what is still pending.
  useEffect(() => {
    setNotes({ id, saved: recording.notes ?? "", edited: recording.notes ?? "" });
    setSaving(false);
    return flush;
  }, [id]);

  // So does the page being hidden (the window closed) or unloaded.
  useEffect(() => {
    const onVisibility = () => document.visibilityState === "hidden" && flush();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("pagehide", flush);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("pagehide", flush);
    };
  }, []);

  useEffect(() => {
    if (notes.id !== id) return;
    if (notes.edited === notes.saved) {
      pending.current = null;
      setSaving(false);
      return;
    }
    setSaving(true);
    pending.current = { id, edited: notes.edited, title: recRef.current.title };
    const t = setTimeout(flush, NOTES_SAVE_MS);
    return () => clearTimeout(t);
  }, [notes, id]);

  return {
    notes,
    saving,
    loaded: (rid, text) => setNotes((n) => (n.id === rid ? { id: rid, saved: text, edited: text } : n)),
    edit: (v) => {
      // Pending at once, not only once the view has drawn it: the page may go right after a key.
      if (notes.id === id) pending.current = { id, edited: v, title: recRef.current.title };
      setNotes((n) => (n.id === id ? { ...n, edited: v } : n));
    },
  };
}
