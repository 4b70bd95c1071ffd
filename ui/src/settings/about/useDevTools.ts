// The About tab's developer tools: the staging switch (signing out on a change), the screenshot
// switch, the checks whose answers go to the debug log, and quitting.
import { useState } from "preact/hooks";
import { errorText, ipc } from "../../ipc/ipc";
import { getFlag, getItem, Keys, removeItem, setFlag } from "../../storage";

export interface DevTools {
  staging: boolean;
  isProtected: boolean;
  toggleStaging: (v: boolean) => Promise<void>;
  toggleScreenshots: (allow: boolean) => Promise<void>;
  checkPermissions: () => Promise<void>;
  testDetection: () => Promise<void>;
  resetOnboarding: () => Promise<void>;
  repair: () => Promise<void>;
  quit: () => Promise<void>;
}

export function useDevTools(log: (text: string) => void): DevTools {
  const bus = ipc();
  const [staging, setStaging] = useState(getFlag(Keys.useStaging));
  const [isProtected, setProtected] = useState(getItem(Keys.contentProtected) !== "false");

  const toggleStaging = async (v: boolean) => {
    setStaging(v);
    setFlag(Keys.useStaging, v);
    log("Staging environment " + (v ? "enabled" : "disabled"));
    try {
      if ((await bus.invoke("is_authenticated")) === true) {
        await bus.invoke("logout");
        log("Logged out due to environment change");
      }
    } catch {
      // signing out is best effort
    }
  };
  const toggleScreenshots = async (allow: boolean) => {
    const next = !allow;
    const old = isProtected;
    setProtected(next);
    setFlag(Keys.contentProtected, next);
    try {
      await bus.invoke("set_content_protected", { protected: next });
      log(`Content protection ${next ? "enabled" : "disabled"} - windows visible in screenshots (this system cannot hide them)`);
    } catch (e) {
      console.error("Failed to set content protection:", e);
      setProtected(old);
      setFlag(Keys.contentProtected, old);
      log("ERROR: Failed to set content protection: " + errorText(e));
    }
  };
  const checkPermissions = async () => {
    log("Testing permissions...");
    try {
      log("Microphone access: " + (await bus.invoke("check_microphone_access")));
      log("System audio access: " + (await bus.invoke("check_system_audio_access")));
      log("Window access (X display): " + (await bus.invoke("check_accessibility_access")));
    } catch (e) {
      log("Permission check error: " + errorText(e));
    }
  };
  const testDetection = async () => {
    log("Testing meeting detection...");
    try {
      log("Meeting detection result: " + JSON.stringify(await bus.invoke("check_meeting_now")));
    } catch (e) {
      log("Meeting detection error: " + errorText(e));
    }
  };
  const resetOnboarding = async () => {
    removeItem(Keys.hasSeenOnboarding);
    log("Cleared onboarding flag - opening setup wizard...");
    try {
      await bus.invoke("open_setup_window");
    } catch (e) {
      log("Failed to open setup wizard: " + errorText(e));
    }
  };
  const repair = async () => {
    log("Repairing database...");
    try {
      log(String(await bus.invoke("repair_database")));
    } catch (e) {
      log("Database repair error: " + errorText(e));
    }
  };
  const quit = async () => {
    // Quitting stops a running recording and saves it first: say so when one runs.
    const recording = await bus.invoke("get_recording_status").then(
      (st) => st?.is_recording === true,
      () => false,
    );
    const question = recording
      ? "A recording is in progress. Quitting stops it and saves it first.\n\nQuit Ostrel Recorder?"
      : "Are you sure you want to quit Ostrel Recorder?";
    if (!confirm(question)) return;
    log("Quitting app...");
    try {
      await bus.invoke("plugin:process|exit", { code: 0 });
      return;
    } catch (e) {
      log("Process exit failed: " + errorText(e) + ", trying exit_app command...");
    }
    try {
      await bus.invoke("exit_app");
    } catch (e) {
      log("exit_app also failed: " + errorText(e));
      alert("Failed to quit. Please close the app manually from the tray icon's menu.");
    }
  };

  return { staging, isProtected, toggleStaging, toggleScreenshots, checkPermissions, testDetection, resetOnboarding, repair, quit };
}
