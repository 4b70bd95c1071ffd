import { createContext, type ComponentChildren } from "preact";
import { useContext, useMemo, useState } from "preact/hooks";

export interface AppValue {
  autoTranscribe: boolean;
  setAutoTranscribe(v: boolean): void;
  offlineMode: boolean;
  setOfflineMode(v: boolean): void;
}

const Ctx = createContext<AppValue | null>(null);

/** Per-window settings held in memory only, reset on every page load. */
export function AppProvider(props: { children?: ComponentChildren }) {
  const [autoTranscribe, setAutoTranscribe] = useState(true);
  const [offlineMode, setOfflineMode] = useState(true);
  const value = useMemo(
    () => ({ autoTranscribe, setAutoTranscribe, offlineMode, setOfflineMode }),
    [autoTranscribe, offlineMode],
  );
  return <Ctx.Provider value={value}>{props.children}</Ctx.Provider>;
}

export function useApp(): AppValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useApp must be used within AppProvider");
  return v;
}
