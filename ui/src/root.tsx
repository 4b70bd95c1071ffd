import { useEffect } from "preact/hooks";
import { MainWindow } from "./main-window/MainWindow";
import { RecordingStatusProvider } from "./recording/context";
import { WindowRouter } from "./router";

/** Wraps every window's content in the shared contexts and picks it by the window's label. */
export function Root({ label, onMounted }: { label: string; onMounted?: () => void }) {
  // Effects of the children run first, so every listener they install is in place here.
  useEffect(() => onMounted?.(), []);
  return (
    <RecordingStatusProvider>{label === "main" ? <MainWindow /> : <WindowRouter />}</RecordingStatusProvider>
  );
}
