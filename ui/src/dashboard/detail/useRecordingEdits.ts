// The title and the star of the recording shown, and deleting it: each change is written to the
// stored row and reported to the dashboard (a new star also to the sidebar's favourites, a new title
// also to the heading of the notes file).
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import type { Recording } from "../recording";
import { showFailure } from "../toasts";
import { retitleNotesFile } from "./notes";
import { readRow } from "../rows";

export interface RecordingEdits {
  title: string;
  setTitle: (t: string) => void;
  editingTitle: boolean;
  setEditingTitle: (e: boolean) => void;
  favorite: boolean;
  saveTitle: () => Promise<void>;
  toggleFavorite: () => Promise<void>;
  remove: () => Promise<void>;
}

export function useRecordingEdits(
  recording: Recording,
  recRef: { current: Recording },
  onBack: () => void,
  onUpdate: (r: Recording) => void,
): RecordingEdits {
  const id = recording.id;
  const [editingTitle, setEditingTitle] = useState(false);
  const [title, setTitle] = useState(recording.title);
  const [favorite, setFavorite] = useState(recording.is_favorite);

  useEffect(() => {
    setEditingTitle(false);
    setTitle(recording.title);
    setFavorite(recording.is_favorite);
  }, [id]);

  const saveTitle = async () => {
    try {
      // The row is read for the title the notes file's heading carries; the write sets only the
      // title and the visit time, so what the native side writes meanwhile stays.
      const row = await readRow(id);
      if (row) await ipc().invoke("update_recording_title", { id, title });
      setEditingTitle(false);
      onUpdate({ ...recRef.current, title });
      if (row) await retitleNotesFile(id, row.title, title).catch((e) => showFailure("Failed to write notes file:", e));
    } catch (e) {
      showFailure("Failed to update title", e);
    }
  };

  const toggleFavorite = async () => {
    const next = !favorite;
    setFavorite(next);
    try {
      await ipc().invoke("toggle_favorite", { id });
      onUpdate({ ...recRef.current, is_favorite: next });
      ipc()
        .emit("favorite-changed", { id })
        .catch((e) => console.error("[RecordingDetail] Failed to announce the favourite:", e));
    } catch (e) {
      showFailure("Failed to toggle favorite:", e);
      setFavorite(!next);
    }
  };

  const remove = async () => {
    if (!confirm("Are you sure you want to delete this recording?")) return;
    try {
      await ipc().invoke("delete_recording", { id });
      onBack();
    } catch (e) {
      showFailure("Failed to delete recording:", e);
    }
  };

  return { title, setTitle, editingTitle, setEditingTitle, favorite, saveTitle, toggleFavorite, remove };
}
