// What the dashboard shows: the list tab, the recording opened and whether it is the running one.
// Follows the running recording (at opening, when one starts, when one stops) and the other windows'
// requests to show a recording.
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import type { Tab } from "./list-logic";
import { asRecording, placeholderRecording, type Recording, type RecordingSummary } from "./recording";
import { currentId, readRow, timerList } from "./rows";
import type { CallRating } from "./useCallRating";

export function useDashboardSelection(rating: CallRating, closeSheet: () => void) {
  const [tab, setTab] = useState<Tab>("home");
  const [selected, setSelected] = useState<Recording | null>(null);
  const [live, setLive] = useState(false);
  const selectedRef = useRef<Recording | null>(null);
  selectedRef.current = selected;
  // Counts the user's choices, so a row read for an earlier one never replaces a later one.
  const choice = useRef(0);
  // The recordings whose session has stopped. The stop's teardown still names its recording as the
  // current one for a second or more after "session-stopped", so an answer read meanwhile would
  // show a stopped recording live again.
  const ended = useRef(new Set<string>());
  const hasEnded = (id: string) => ended.current.has(id);
  const runs = (id: string, running: string | null | undefined) => running === id && !hasEnded(id);

  const selectRunning = async () => {
    let id: string | null;
    try {
      id = await currentId();
    } catch {
      return false;
    }
    if (!id || hasEnded(id)) return false;
    let row: Recording | null = null;
    try {
      row = await readRow(id);
    } catch {
      row = null;
    }
    setSelected(row ?? placeholderRecording(id));
    setLive(!hasEnded(id));
    setTab("home");
    return true;
  };

  useEffect(() => {
    const { later, clear } = timerList();
    // Opening: the running recording, asked at once and up to three more times 500 ms apart.
    let tries = 0;
    const probe = async () => {
      tries++;
      if (!(await selectRunning()) && tries < 4) later(500, () => void probe());
    };
    void probe();
    const bus = ipc();
    const offs = [
      bus.listen("recording-started", () => later(100, () => void selectRunning())),
      bus.listen("session-stopped", (id) => {
        if (typeof id === "string" && id) ended.current.add(id);
        setLive(false);
        const sel = selectedRef.current;
        if (!sel) return;
        const rate = (r: Recording) => rating.rate(r, later);
        readRow(sel.id).then(
          (row) => {
            if (!row) return;
            setSelected(row);
            rate(row);
          },
          () => rate(sel),
        );
      }),
      bus.listen("select-recording", (payload) => {
        const id = (payload as { id?: unknown } | null)?.id;
        if (typeof id !== "string" || !id) return;
        void (async () => {
          try {
            // The row and whether it runs are read together and shown at once: a view opened
            // before it is known to be live would open as a playback view (its transcript shut).
            const [row, running] = await Promise.all([readRow(id), currentId().catch(() => null)]);
            if (row) {
              setSelected(row);
              setTab("home");
              setLive(runs(id, running));
            } else {
              setSelected(placeholderRecording(id));
              setLive(true);
              setTab("home");
            }
          } catch (e) {
            console.error("[Dashboard] Failed to select recording:", e);
          }
        })();
      }),
    ];
    return () => {
      offs.forEach((f) => f());
      clear();
    };
  }, []);

  const changeTab = (t: Tab) => {
    choice.current++;
    setTab(t);
    setSelected(null);
    setLive(false);
    closeSheet();
  };

  // A list's row carries no transcript or notes: the recording opens with its whole row, read
  // beside the running recording's id. When the read fails or finds nothing the row opens as it
  // is, and the view reads the notes and transcript from the recording's files.
  const pick = async (r: RecordingSummary) => {
    const n = ++choice.current;
    const [row, running] = await Promise.all([readRow(r.id).catch(() => null), currentId().catch(() => undefined)]);
    if (n !== choice.current) return;
    setSelected(row ?? asRecording(r));
    setLive(runs(r.id, running));
  };

  const back = async () => {
    choice.current++;
    try {
      const running = await currentId();
      setSelected(null);
      if (!running) setLive(false);
    } catch {
      setSelected(null);
      setLive(false);
    }
  };

  return { tab, selected, setSelected, live, changeTab, pick, back };
}
