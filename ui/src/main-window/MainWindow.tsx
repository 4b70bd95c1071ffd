import { useEffect } from "preact/hooks";
import { scheduleFirstRunCheck } from "./first-run";
import { startUpdateChecks } from "./update-check";
import { FloatingBar } from "./FloatingBar";

/** The automatic update check, the first-run check and the bar, side by side. */
export function MainWindow() {
  // Marks the bar's first render (the start-up benchmark reads it from the shell's console output).
  useEffect(() => console.info("[Page] First render of the bar"), []);
  useEffect(() => startUpdateChecks(), []);
  useEffect(() => scheduleFirstRunCheck(), []);
  return <FloatingBar />;
}
