// The main window's automatic update check: 2 s after the page loads and then every hour; the
// dashboard comes forward with the update-available dialog once per new version.
import { ipc } from "../ipc/ipc";
import { checkForShellUpdate } from "../ipc/shell";
import { getItem, Keys, setItem } from "../storage";

export interface UpdateCheckTimings {
  firstMs: number;
  everyMs: number;
  dialogDelayMs: number;
}

export const UPDATE_CHECK_TIMINGS: UpdateCheckTimings = { firstMs: 2000, everyMs: 3_600_000, dialogDelayMs: 300 };

export async function checkForUpdateOnce(dialogDelayMs = UPDATE_CHECK_TIMINGS.dialogDelayMs): Promise<void> {
  let update;
  try {
    update = await checkForShellUpdate();
  } catch (e) {
    console.error("[Updater] Failed to check for updates:", e);
    return;
  }
  if (!update || typeof update.version !== "string") return;
  const version = update.version;
  console.log("[Updater] Update available:", version);
  if (getItem(Keys.updateNotifiedVersion) === version) {
    console.log("[Updater] Already notified about version", version, "- skipping popup");
    return;
  }
  setItem(Keys.updateNotifiedVersion, version);
  const bus = ipc();
  try {
    await bus.invoke("open_dashboard_window");
  } catch (e) {
    console.error("[Updater] Failed to open dashboard:", e);
    return;
  }
  setTimeout(() => {
    bus.emit("show-update-available", { version }).catch((e) => console.error("[Updater] Failed to announce update:", e));
  }, dialogDelayMs);
}

/** Starts both timers; the returned function cancels them. */
export function startUpdateChecks(t: UpdateCheckTimings = UPDATE_CHECK_TIMINGS): () => void {
  const first = setTimeout(() => void checkForUpdateOnce(t.dialogDelayMs), t.firstMs);
  const every = setInterval(() => void checkForUpdateOnce(t.dialogDelayMs), t.everyMs);
  return () => {
    clearTimeout(first);
    clearInterval(every);
  };
}
