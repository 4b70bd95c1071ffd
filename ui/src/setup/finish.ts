// Finishing the wizard: stores its choices and applies them, then closes the window.
import { ipc } from "../ipc/ipc";
import { Keys, setItem, type Theme, type WindowStyle } from "../storage";
import { applyTheme } from "../theme";
import { closeSetupWindow } from "./access";

/** Stores the wizard's choices and applies them; every step goes on after a failed one. */
export async function finishSetup(c: { theme: Theme; style: WindowStyle; hide: boolean }): Promise<void> {
  const bus = ipc();
  console.log("[SetupWizard] Completing setup - style:", c.style, "theme:", c.theme, "hideUntilMeeting:", c.hide);
  setItem(Keys.hasSeenOnboarding, "true");
  await bus.invoke("set_auto_launch", { enabled: true }).catch((e) => console.error("Failed to enable auto-launch:", e));
  await bus.invoke("start_meeting_detection").catch((e) => console.error("Failed to start meeting detection:", e));
  setItem(Keys.theme, c.theme);
  applyTheme(c.theme);
  setItem(Keys.windowStyle, c.style);
  await bus.invoke("set_notch_mode", { enabled: c.style === "notch" }).catch((e) => console.error("Failed to apply window style:", e));
  try {
    await bus.invoke("set_menu_bar_mode", { enabled: c.hide });
    if (c.hide) await bus.invoke("hide_main_window");
  } catch (e) {
    console.error("Failed to apply menu bar mode:", e);
  }
  // The main window reads both only when it loads; announcing them lets it follow at once.
  const announced = (e: unknown) => console.error("Failed to announce the look:", e);
  await bus.emit("theme-changed", { theme: c.theme }).catch(announced);
  await bus.emit("window-style-changed", { style: c.style }).catch(announced);
  await closeSetupWindow();
}
