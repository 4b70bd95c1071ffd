// The dashboard's release dialogs: What's New after the app was updated, and an available update
// (announced by the bar's check) with its install and restart.
import { useEffect, useState } from "preact/hooks";
import { isWhatsNewSeen, lastAppVersion, storeLastAppVersion, storeWhatsNewSeen } from "../dialogs/release-notes";
import { errorText, ipc } from "../ipc/ipc";
import { afterPaint, updateRefusalText } from "../settings/update-install";
import { appVersion, checkForShellUpdate, downloadAndInstallShellUpdate, relaunch } from "../ipc/shell";
import { timerList, type Later } from "./rows";

export function useUpdateDialogs() {
  const [version, setVersion] = useState("");
  const [whatsNew, setWhatsNew] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [updateVersion, setUpdateVersion] = useState("");
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    const { later, clear } = timerList();
    void versionCheck(later, setVersion, setWhatsNew);
    const off = ipc().listen("show-update-available", (payload) => {
      const v = (payload as { version?: unknown } | null)?.version;
      if (typeof v !== "string") return;
      setUpdateVersion(v);
      setUpdateOpen(true);
    });
    return () => {
      off();
      clear();
    };
  }, []);

  const install = async () => {
    setInstalling(true);
    try {
      const update = await checkForShellUpdate();
      if (!update) {
        setInstalling(false);
        return;
      }
      await downloadAndInstallShellUpdate(update);
      try {
        await relaunch();
      } catch {
        alert("Update downloaded! Please restart the app to apply the update.");
      }
    } catch (e) {
      console.error("[Dashboard] Failed to install update:", e);
      setInstalling(false);
      await afterPaint();
      alert(updateRefusalText(errorText(e)));
    }
  };

  const closeWhatsNew = () => {
    setWhatsNew(false);
    storeWhatsNewSeen(version);
  };

  return { version, whatsNew, closeWhatsNew, updateOpen, closeUpdate: () => setUpdateOpen(false), updateVersion, installing, install };
}

async function versionCheck(later: Later, setVersion: (v: string) => void, setWhatsNew: (o: boolean) => void): Promise<void> {
  try {
    const v = await appVersion();
    setVersion(v);
    const last = lastAppVersion();
    if (last === null) {
      storeLastAppVersion(v);
      return;
    }
    if (last !== v && !isWhatsNewSeen(v)) {
      console.log(`[Dashboard] App updated from ${last} to ${v}`);
      later(500, () => setWhatsNew(true));
    }
    storeLastAppVersion(v);
  } catch (e) {
    console.error("[Dashboard] Failed to check app version:", e);
  }
}
