// The About tab's debug log: the newest lines, stamped, also written to the console; its box follows
// the newest line.
import { useEffect, useRef, useState } from "preact/hooks";

export const LOG_LIMIT = 101;

const stamp = () => new Date().toISOString().slice(11, 19);

export interface DebugLog {
  logs: string[];
  log: (text: string) => void;
  clear: () => void;
  box: { current: HTMLDivElement | null };
}

export function useDebugLog(): DebugLog {
  const [logs, setLogs] = useState<string[]>([]);
  const box = useRef<HTMLDivElement>(null);

  const log = (text: string) => {
    const line = `[${stamp()}] ${text}`;
    console.log("[DevMode] " + line);
    setLogs((l) => [...l, line].slice(-LOG_LIMIT));
  };

  // The panel follows its newest line by scrolling itself only: scrolling it into view would move
  // the tab, and the buttons with it, under the pointer.
  useEffect(() => {
    const b = box.current;
    if (b) b.scrollTop = b.scrollHeight;
  }, [logs]);

  return { logs, log, clear: () => setLogs([]), box };
}
