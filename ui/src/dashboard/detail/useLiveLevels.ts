// The input levels of the live recording, for the meter alone: "audio-levels" comes ten times a
// second, and only the meter's bars change with it (not the transcript, the notes or the clock).
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";

export interface Levels {
  mic: number;
  speaker: number;
}

const SILENT: Levels = { mic: 0, speaker: 0 };

/** The latest levels while `live`; both 0 otherwise and for each new recording. */
export function useLiveLevels(id: string, live: boolean): Levels {
  const [levels, setLevels] = useState<Levels>(SILENT);
  useEffect(() => {
    setLevels(SILENT);
    if (!live) return;
    return ipc().listen("audio-levels", (p) => {
      const v = p as { mic?: number; speaker?: number } | null;
      const next = { mic: Number(v?.mic) || 0, speaker: Number(v?.speaker) || 0 };
      setLevels((l) => (l.mic === next.mic && l.speaker === next.speaker ? l : next));
    });
  }, [live, id]);
  return levels;
}
