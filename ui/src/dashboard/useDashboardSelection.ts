// What the dashboard shows: the list tab, the recording opened and whether it is the running one.
// Follows the running recording (at opening, when one starts, when one stops) and the other windows'
// requests to show a recording.
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import type { Tab } from "./list-logic";
import { placeholderRecording, type Recording } from "./recording";
import { currentId, readRow, timerList } from "./rows";
import type { CallRating } from "./useCallRating";

export function useDashboardSelection(rating: CallRating, closeSheet: () => void) {
  const [tab, setTab] = useState<Tab>("home");
  const [selected, setSelected] = useState<Recording | null>(null);
  const [live, setLive] = useState(false);
  const selectedRef = useRef<Recording | null>(null);
  selectedRef.current = selected;

  const selectRunning = async () => {
    let id: string | null;
    try {
      id = await currentId();
    } catch {
      return false;
    }
    if (!id) return false;
    let row: Recording | null = null;
    try {
      row = await readRow(id);
    } catch {
      row = null;
    }
    setSelected(row ?? placeholderRecording(id));
    setLive(true);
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
      bus.listen("session-stopped", () => {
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
            const row = await readRow(id);
            if (row) {
              setSelected(row);
              setTab("home");
              let running: string | null = null;
              try {
                running = await currentId();
              } catch {
                running = null;
              }
              setLive(running === id);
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
    setTab(t);
    setSelected(null);
    setLive(false);
    closeSheet();
  };

  const pick = async (r: Recording) => {
    setSelected(r);
    try {
      setLive((await currentId()) === r.id);
    } catch {
      setLive(false);
    }
  };

  const back = async () => {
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
