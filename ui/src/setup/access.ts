// The three access checks (run in parallel, a failed one counting as false) and closing the
// setup window.
import type { CommandName } from "../ipc/commands";
import { ipc } from "../ipc/ipc";

export interface Access {
  microphone: boolean;
  systemAudio: boolean;
  accessibility: boolean;
}

export async function checkAccess(): Promise<Access> {
  const check = (cmd: CommandName) => ipc().invoke(cmd).then((v) => v === true, () => false);
  const [microphone, systemAudio, accessibility] = await Promise.all([
    check("check_microphone_access"),
    check("check_system_audio_access"),
    check("check_accessibility_access"),
  ]);
  return { microphone, systemAudio, accessibility };
}

/** Destroys the setup window; hides it when that fails. Stores nothing. */
export async function closeSetupWindow(): Promise<void> {
  try {
    await ipc().invoke("plugin:window|destroy");
  } catch (e) {
    console.error("Failed to close setup window:", e);
    try {
      await ipc().invoke("plugin:window|hide");
    } catch (e2) {
      console.error("Failed to hide setup window:", e2);
    }
  }
}
