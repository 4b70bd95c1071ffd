// Live level meters fed by "audio-levels": LevelBars (two small bars) and LevelStrip (a canvas).
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { MIC_COLOUR, SPEAKER_COLOUR, shownLevel } from "./bar-logic";

interface Levels {
  mic: number;
  speaker: number;
}

function levelsOf(p: unknown): Levels {
  const o = (p && typeof p === "object" ? p : {}) as { mic?: unknown; speaker?: unknown };
  return { mic: shownLevel(o.mic), speaker: shownLevel(o.speaker) };
}

/** Height of a LevelBars bar for a shown level. */
export const barHeight = (shown: number) => Math.max(4, 20 * shown);

export function LevelBars({ recording }: { recording: boolean }) {
  const [levels, setLevels] = useState<Levels>({ mic: 0, speaker: 0 });
  useEffect(() => {
    if (!recording) {
      setLevels({ mic: 0, speaker: 0 });
      return;
    }
    return ipc().listen("audio-levels", (p) => setLevels(levelsOf(p)));
  }, [recording]);
  const bar = (level: number, colour: string) => (
    <span
      class="level-bar"
      style={{ height: `${barHeight(level)}px`, background: colour }}
      data-level={level.toFixed(3)}
    />
  );
  return (
    <span class="level-bars" aria-hidden="true">
      {bar(levels.mic, MIC_COLOUR)}
      {bar(levels.speaker, SPEAKER_COLOUR)}
    </span>
  );
}

export function LevelStrip({ recording }: { recording: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const levels = useRef<Levels>({ mic: 0, speaker: 0 });
  // The one pending frame, and the function that asks for it: the strip is drawn once after each
  // change of its levels or of its size, never on frames where nothing changed.
  const frame = useRef(0);
  const redraw = useRef(() => {});

  useEffect(() => {
    const draw = () => {
      frame.current = 0;
      const c = canvas.current;
      const g = c?.getContext("2d");
      if (!c || !g) return;
      const dpr = window.devicePixelRatio || 1;
      const w = c.width / dpr;
      const h = c.height / dpr;
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, w, h);
      const n = Math.floor(w / 9);
      const half = Math.floor(n / 2);
      for (let i = 0; i < n; i++) {
        const shown = i < half ? levels.current.mic : levels.current.speaker;
        const bh = Math.max(3, shown * (h / 2) * 0.9);
        g.fillStyle = i < half ? MIC_COLOUR : SPEAKER_COLOUR;
        g.fillRect(i * 9, (h - bh) / 2, 6, bh);
      }
    };
    redraw.current = () => {
      if (!frame.current) frame.current = requestAnimationFrame(draw);
    };
    const fit = () => {
      const b = box.current;
      const c = canvas.current;
      if (!b || !c) return;
      const dpr = window.devicePixelRatio || 1;
      const w = Math.max(0, b.clientWidth - 2);
      const h = Math.max(0, b.clientHeight - 2);
      c.style.width = `${w}px`;
      c.style.height = `${h}px`;
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
      // A canvas whose size is set is cleared.
      redraw.current();
    };
    fit();
    // The strip's width also changes with the bar's other contents (a longer label), not only
    // with the window's.
    const observer = new ResizeObserver(fit);
    if (box.current) observer.observe(box.current);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame.current);
      frame.current = 0;
      redraw.current = () => {};
    };
  }, []);

  useEffect(() => {
    if (!recording) {
      levels.current = { mic: 0, speaker: 0 };
      return;
    }
    redraw.current();
    return ipc().listen("audio-levels", (p) => {
      const next = levelsOf(p);
      if (next.mic === levels.current.mic && next.speaker === levels.current.speaker) return;
      levels.current = next;
      redraw.current();
    });
  }, [recording]);

  return (
    <div class="level-strip" ref={box}>
      <canvas ref={canvas} />
    </div>
  );
}
