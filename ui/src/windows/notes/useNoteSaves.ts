// The notes window's saves: the last failure of each kind, shown until a later save of the same
// kind succeeds, so typed notes never go unsaved without a word; and the row's copy of the notes
// (which search reads), written a second after the last change.
import { useRef, useState } from "preact/hooks";
import { errorText, ipc } from "../../ipc/ipc";

// The row's copy of the notes (which search reads) is written this long after the last change.
const ROW_SAVE_DELAY_MS = 1000;

export function useNoteSaves() {
  const bus = ipc();
  const [saveErrors, setSaveErrors] = useState<Record<string, string>>({});

  const saved = <T,>(what: string, op: Promise<T>) =>
    op.then(
      (v) => {
        setSaveErrors((m) => (what in m ? (({ [what]: _, ...rest }) => rest)(m) : m));
        return v;
      },
      (e) => {
        console.error(`[UI] Failed to save ${what}:`, e);
        setSaveErrors((m) => ({ ...m, [what]: errorText(e) }));
        return undefined;
      },
    );
  // Notes go to the recording's row as well as to notes.md; only the notes column is written, so
  // the transcript lines and the stop's fields written meanwhile stay.
  const pendingRow = useRef<{ rid: string; text: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const saveRow = (rid: string, text: string) =>
    saved("the notes to the recording", bus.invoke("update_recording_notes", { id: rid, notes: text }));
  const flushRow = () => {
    const p = pendingRow.current;
    if (!p) return;
    clearTimeout(p.timer);
    pendingRow.current = null;
    void saveRow(p.rid, p.text);
  };
  const queueRow = (rid: string, text: string) => {
    const p = pendingRow.current;
    if (p && p.rid !== rid) flushRow();
    else if (p) clearTimeout(p.timer);
    pendingRow.current = { rid, text, timer: setTimeout(flushRow, ROW_SAVE_DELAY_MS) };
  };

  return { saveErrors, saved, pendingRow, saveRow, flushRow, queueRow };
}

export type NoteSaves = ReturnType<typeof useNoteSaves>;
