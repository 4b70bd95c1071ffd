// The About tab's updates: the running version, the channel, the check (by hand or once when the tab
// is opened for it); the install is the hook useUpdateInstall.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, ipc } from "../../ipc/ipc";
import { appVersion } from "../../ipc/shell";
import { getItem, Keys, removeItem } from "../../storage";
import { useUpdateInstall } from "./useUpdateInstall";

export type CheckKind = "up-to-date" | "error" | "note";

export interface Updater {
  version: string | null;
  beta: boolean;
  checking: boolean;
  update: string | null;
  /** The last check's result; `shown` false once its time is up (its line keeps its place). */
  result: { kind: CheckKind; text: string; shown: boolean } | null;
  installing: boolean;
  percent: number;
  statusLine: string;
  notesOpen: boolean;
  setNotesOpen: (o: boolean) => void;
  check: () => Promise<void>;
  install: () => Promise<void>;
  toggleBeta: (v: boolean) => Promise<void>;
}

export function useUpdater(log: (text: string) => void, autoCheck?: boolean, onAutoCheckDone?: () => void): Updater {
  const bus = ipc();
  const [version, setVersion] = useState<string | null>(null);
  const [beta, setBeta] = useState(false);
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<string | null>(null);
  const [result, setResult] = useState<Updater["result"]>(null);
  const [notesOpen, setNotesOpen] = useState(false);
  const checkingRef = useRef(false);
  const autoDone = useRef(false);
  const resultTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const channel = () => (beta ? "beta" : "stable");
  const { installing, percent, statusLine, install } = useUpdateInstall(log, channel);
  /** Shows a check's result for `ms`, or until the next check when `ms` is null. */
  const showResult = (r: { kind: CheckKind; text: string }, ms: number | null) => {
    setResult({ ...r, shown: true });
    if (resultTimer.current) clearTimeout(resultTimer.current);
    resultTimer.current = ms === null ? null : setTimeout(() => setResult((now) => now && { ...now, shown: false }), ms);
  };

  useEffect(() => {
    bus.invoke("get_update_channel").then(
      (c) => setBeta(c === "beta"),
      (e) => console.error("Failed to get update channel:", e),
    );
    appVersion().then(
      (v) => {
        setVersion(v);
        const pendingVersion = getItem(Keys.updatePendingVersion);
        if (getItem(Keys.updatePendingRestart) === "true" && pendingVersion) {
          removeItem(Keys.updatePendingRestart);
          removeItem(Keys.updatePendingVersion);
          log(
            v === pendingVersion
              ? `Update to ${pendingVersion} was successfully applied!`
              : `Warning: Expected version ${pendingVersion} but running ${v}. Update may not have been applied.`,
          );
        }
      },
      () => setVersion("unknown"),
    );
    return () => {
      if (resultTimer.current) clearTimeout(resultTimer.current);
    };
  }, []);

  const check = async () => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    setResult((now) => now && { ...now, shown: false });
    log("Starting update check...");
    log("Current app version: " + (version ?? "unknown"));
    log("Update channel: " + channel());
    log("Calling check_for_update command...");
    try {
      const info = await bus.invoke("check_for_update");
      log("check_for_update returned: " + JSON.stringify(info));
      if (info?.available && info.version) {
        log("Update available: " + info.version);
        setUpdate(info.version);
        setNotesOpen(true);
      } else {
        log("No update available - running latest version");
        showResult({ kind: "up-to-date", text: "You're on the latest version." }, 5000);
      }
    } catch (e) {
      log("ERROR: " + errorText(e));
      const text = errorText(e) || "Failed to check for updates.";
      // A build without an update feed is a fact about the build, not a failed check: it stays
      // said until the next check.
      const note = /not configured in this build/i.test(text);
      showResult({ kind: note ? "note" : "error", text }, note ? null : 8000);
    } finally {
      log("Update check complete");
      checkingRef.current = false;
      setChecking(false);
    }
  };
  useEffect(() => {
    if (!autoCheck || autoDone.current || version === null || checkingRef.current) return;
    autoDone.current = true;
    const t = setTimeout(() => void check().then(() => onAutoCheckDone?.()), 300);
    return () => clearTimeout(t);
  }, [autoCheck, version]);

  const toggleBeta = async (v: boolean) => {
    setBeta(v);
    try {
      await bus.invoke("set_update_channel", { channel: v ? "beta" : "stable" });
      log("Update channel set to: " + (v ? "beta" : "stable"));
      setUpdate(null);
    } catch (e) {
      console.error("Failed to set update channel:", e);
      log("ERROR setting update channel: " + errorText(e));
      setBeta(!v);
    }
  };

  return { version, beta, checking, update, result, installing, percent, statusLine, notesOpen, setNotesOpen, check, install, toggleBeta };
}
