import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useMemo, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { RecordingStatusStore, type Snapshot, type StartOptions } from "./status-store";

export interface RecordingStatusValue extends Snapshot {
  start(options?: StartOptions): Promise<void>;
  stop(): Promise<void>;
  /** The store's state now, ahead of the next render (for event handlers). */
  current(): Snapshot;
  /** Calls `fn` on every change of the store, before any render. */
  subscribe(fn: () => void): () => void;
}

const Ctx = createContext<RecordingStatusValue | null>(null);

export function RecordingStatusProvider(props: { children?: ComponentChildren; store?: RecordingStatusStore }) {
  const store = useMemo(
    // Only the main window answers the automatic start and stop: the native side accepts one start,
    // so every further window answering would only show a failure.
    () => props.store ?? new RecordingStatusStore({ answerAutoEvents: ipc().label === "main" }),
    [props.store],
  );
  const [snap, setSnap] = useState(store.snapshot);
  useEffect(() => {
    const off = store.subscribe(() => setSnap(store.snapshot));
    setSnap(store.snapshot);
    const unmount = store.mount();
    return () => {
      off();
      unmount();
    };
  }, [store]);
  const value = useMemo<RecordingStatusValue>(
    () => ({
      ...snap,
      start: (o) => store.start(o),
      stop: () => store.stop(),
      current: () => store.snapshot,
      subscribe: (fn) => store.subscribe(fn),
    }),
    [snap, store],
  );
  return <Ctx.Provider value={value}>{props.children}</Ctx.Provider>;
}

export function useRecordingStatus(): RecordingStatusValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useRecordingStatus must be used within RecordingStatusProvider");
  return v;
}
