// Decides whether the setup window opens when the main window's page loads.
import { ipc } from "../ipc/ipc";
import { checkAccess } from "../setup/access";
import { getItem, Keys, setItem } from "../storage";

export const FIRST_RUN_DELAY_MS = 500;

export async function runFirstRunCheck(): Promise<void> {
  if (getItem(Keys.hasSeenOnboarding) !== null) return; // any value counts as seen
  const bus = ipc();
  try {
    const [models, access] = await Promise.all([
      bus.invoke("list_installed_models").then(
        (v) => (Array.isArray(v) ? v : []),
        () => [] as string[],
      ),
      checkAccess(),
    ]);
    if (models.length > 0 && access.microphone && access.systemAudio && access.accessibility) {
      setItem(Keys.hasSeenOnboarding, "true");
      return;
    }
    await bus.invoke("open_setup_window");
  } catch (e) {
    console.error("Failed to check first run status:", e);
    try {
      await bus.invoke("open_setup_window");
    } catch (e2) {
      console.error("Failed to open setup window:", e2);
    }
  }
}

/** Runs the check once, `delayMs` after mount; the returned function cancels it. */
export function scheduleFirstRunCheck(delayMs = FIRST_RUN_DELAY_MS): () => void {
  const t = setTimeout(() => void runFirstRunCheck(), delayMs);
  return () => clearTimeout(t);
}
