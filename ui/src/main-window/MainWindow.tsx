import { useEffect } from "preact/hooks";
import { scheduleFirstRunCheck } from "./first-run";
import { startUpdateChecks } from "./update-check";
import { FloatingBar } from "./FloatingBar";

/** The automatic update check, the first-run check and the bar, side by side. */
export function MainWindow() {
  useEffect(() => startUpdateChecks(), []);
  useEffect(() => scheduleFirstRunCheck(), []);
  return <FloatingBar />;
}
