// Decides whether the setup window opens when the main window's page loads.
import { ipc } from "../ipc/ipc";
import { getItem, Keys, setItem } from "../storage";

export const FIRST_RUN_DELAY_MS = 500;

export async function runFirstRunCheck(): Promise<void> {
  if (getItem(Keys.hasSeenOnboarding) !== null) return; // any value counts as seen
  const bus = ipc();
  try {
    const check = (cmd: string) => bus.invoke<boolean>(cmd).then((v) => v === true, () => false);
    const [models, mic, systemAudio, accessibility] = await Promise.all([
      bus.invoke<string[]>("list_installed_models").then(
        (v) => (Array.isArray(v) ? v : []),
        () => [] as string[],
      ),
      check("check_microphone_access"),
      check("check_system_audio_access"),
      check("check_accessibility_access"),
    ]);
    if (models.length > 0 && mic && systemAudio && accessibility) {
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
