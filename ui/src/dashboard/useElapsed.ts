// A live recording's clock for the one element that shows it: the state lives in that element's
// own component, so the tick once a second re-renders the clock and not the view around it.
import { useEffect, useState } from "preact/hooks";
import { elapsedSince } from "./recording";

/** Whole seconds since `createdAt`, read again every second while `running` (held otherwise). */
export function useElapsed(createdAt: string, running: boolean): number {
  const [elapsed, setElapsed] = useState(() => elapsedSince(createdAt));
  useEffect(() => {
    if (!running) return;
    const tick = () => setElapsed(elapsedSince(createdAt));
    tick();
    const t = setInterval(tick, 1000);
    return () => clearInterval(t);
  }, [createdAt, running]);
  return elapsed;
}
