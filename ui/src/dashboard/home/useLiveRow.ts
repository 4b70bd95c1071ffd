// The "Recording Now" row of a list view: the running recording, found again when a recording
// starts and dropped when it stops (the list is then read again, and once more when the stop has
// finished the recording's row, whose length and end come after "session-stopped"). Its clock is
// the row's own.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { rowOnceItHolds } from "../../main-window/session-stopped";
import { placeholderRecording, type Recording } from "../recording";

async function runningRecording(): Promise<Recording | null> {
  const id = await ipc().invoke("get_current_recording_id");
  if (!id) return null;
  try {
    return (await ipc().invoke("get_recording", { id })) ?? placeholderRecording(id);
  } catch {
    return placeholderRecording(id);
  }
}

export function useLiveRow(onStopped: () => void): Recording | null {
  const [live, setLive] = useState<Recording | null>(null);

  const refreshLive = () =>
    runningRecording()
      .then(setLive)
      .catch(() => setLive(null));

  useEffect(() => {
    void refreshLive();
    const timers: ReturnType<typeof setTimeout>[] = [];
    let mounted = true;
    const later = (ms: number, f: () => void) => timers.push(setTimeout(f, ms));
    const bus = ipc();
    const offs = [
      bus.listen("recording-started", () => later(100, () => void refreshLive())),
      bus.listen("session-stopped", (id) => {
        setLive(null);
        later(200, onStopped);
        if (typeof id !== "string" || !id) return;
        rowOnceItHolds(id, (row) => !!row.record_end)
          .then((row) => row && mounted && onStopped())
          .catch(() => {});
      }),
    ];
    return () => {
      mounted = false;
      offs.forEach((f) => f());
      timers.forEach(clearTimeout);
    };
  }, []);

  return live;
}
