// The input levels of the live recording, for the meter alone: "audio-levels" comes ten times a
// second and changes only the heights of the meter's three bars, so they are written to the bars
// themselves instead of re-rendering any component (not the transcript, the notes or the clock).
import { useCallback, useEffect, useRef } from "preact/hooks";
import { ipc } from "../../ipc/ipc";

export interface Levels {
  mic: number;
  speaker: number;
}

const SILENT: Levels = { mic: 0, speaker: 0 };

/** The heights of the meter's bars (microphone, both, system audio), each with its least height. */
function meterHeights({ mic, speaker }: Levels): [string, string, string] {
  const bar = (v: number, floor: number) => `${Math.max(floor, Math.min(100, v))}%`;
  return [bar(mic * 1500, 20), bar((mic + speaker) * 750, 30), bar(speaker * 1500, 15)];
}

function draw(el: HTMLElement | null, levels: Levels) {
  if (!el) return;
  const h = meterHeights(levels);
  for (let i = 0; i < 3; i++) {
    const bar = el.children[i] as HTMLElement | undefined;
    if (bar) bar.style.height = h[i];
  }
}

/**
 * The latest levels while `live` (both 0 otherwise and for each new recording), drawn into the
 * element given to the returned ref: its first three children are the bars. An element mounted
 * later (the meter comes back when the pointer leaves it) shows the latest levels at once.
 */
export function useLevelBars(id: string, live: boolean): (el: HTMLElement | null) => void {
  const levels = useRef<Levels>(SILENT);
  const bars = useRef<HTMLElement | null>(null);
  useEffect(() => {
    levels.current = SILENT;
    draw(bars.current, SILENT);
    if (!live) return;
    return ipc().listen("audio-levels", (p) => {
      const v = p as { mic?: number; speaker?: number } | null;
      const next = { mic: Number(v?.mic) || 0, speaker: Number(v?.speaker) || 0 };
      if (next.mic === levels.current.mic && next.speaker === levels.current.speaker) return;
      levels.current = next;
      draw(bars.current, next);
    });
  }, [live, id]);
  return useCallback((el: HTMLElement | null) => {
    bars.current = el;
    draw(el, levels.current);
  }, []);
}
