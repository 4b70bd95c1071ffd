// The About tab's install of an update: checks again on the chosen channel, downloads with its
// progress, then restarts (or says how to when no way to restart works).
import { useState } from "preact/hooks";
import { errorText, ipc } from "../../ipc/ipc";
import { Keys, setItem } from "../../storage";
import { checkForShellUpdate } from "../../ipc/shell";
import { afterPaint, DownloadMeter, downloadAndInstall, updateRefusalText } from "../update-install";

export interface UpdateInfo {
  available: boolean;
  version: string | null;
  notes: string | null;
  date: string | null;
}

export function useUpdateInstall(log: (text: string) => void, channel: () => string) {
  const bus = ipc();
  const [installing, setInstalling] = useState(false);
  const [percent, setPercent] = useState(0);
  const [statusLine, setStatusLine] = useState("");

  const restartAfterUpdate = async () => {
    const attempts: Array<[string, string, () => Promise<unknown>]> = [
      ["Attempting relaunch via process plugin...", "Process plugin relaunch failed: ", () => bus.invoke("plugin:process|restart")],
      ["Attempting exit via process plugin...", "Process plugin exit failed: ", () => bus.invoke("plugin:process|exit", { code: 0 })],
      ["Attempting exit via exit_app command...", "exit_app command failed: ", () => bus.invoke("exit_app")],
    ];
    for (const [start, failed, run] of attempts) {
      log(start);
      try {
        await run();
        return;
      } catch (e) {
        log(failed + errorText(e));
      }
    }
    log("All restart methods failed!");
    alert("Update downloaded! Please quit and restart the app manually to apply the update.\n\nQuit it from the tray icon's menu.");
    setInstalling(false);
  };
  const install = async () => {
    setInstalling(true);
    setPercent(0);
    setStatusLine("Preparing download...");
    log("Starting update installation...");
    log("Update channel: " + channel());
    log("Checking for update on selected channel...");
    try {
      const info = await bus.invoke("check_for_update");
      if (!info?.available || !info.version) {
        log("No update available after re-check");
        setInstalling(false);
        return;
      }
      log(`Update ${info.version} available, starting download...`);
      setStatusLine("Downloading update...");
      setPercent(25);
      log("Getting update object from plugin...");
      const u = await checkForShellUpdate();
      if (!u) {
        log("No update available from plugin after custom check found one - channel mismatch?");
        log("Note: For beta updates to work, the app needs to check beta endpoint.");
        setInstalling(false);
        return;
      }
      log("Calling downloadAndInstall()...");
      log("This may take a while - downloading update package...");
      const meter = new DownloadMeter((pc, s) => {
        setPercent(pc);
        setStatusLine(s);
      }, log);
      await downloadAndInstall(u, meter);
      log("Update downloaded successfully!");
      setStatusLine("Restarting app...");
      setItem(Keys.updatePendingRestart, "true");
      setItem(Keys.updatePendingVersion, info.version);
      log("Relaunching app to apply update...");
      await restartAfterUpdate();
    } catch (e) {
      log("ERROR during install: " + errorText(e));
      setInstalling(false);
      setPercent(0);
      setStatusLine("");
      await afterPaint();
      alert(updateRefusalText(errorText(e)));
    }
  };

  return { installing, percent, statusLine, install };
}
