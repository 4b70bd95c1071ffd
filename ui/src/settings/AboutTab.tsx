// The About tab: version, update check and install on the chosen channel, beta channel, developer
// tools with a debug log, and quitting.
import { useEffect, useRef, useState } from "preact/hooks";
import { ReleaseNotesDialog } from "../dialogs/ReleaseNotesDialog";
import { errorText, ipc } from "../ipc/ipc";
import { appVersion } from "../ipc/shell";
import { getFlag, getItem, Keys, removeItem, setFlag, setItem } from "../storage";
import { Card, ProgressBar, Row, Spinner, Switch } from "../ui/controls";
import { DownloadMeter, downloadAndInstall, shellUpdate } from "./update-install";

export const LOG_LIMIT = 101;

interface UpdateInfo {
  available: boolean;
  version: string | null;
  notes: string | null;
  date: string | null;
}

type CheckKind = "up-to-date" | "error" | "note";

/** X11 lets every client read every window: no switch keeps windows out of screenshots here. */
export const SCREENSHOT_HINT = "Windows appear in screenshots and screen shares: this system cannot hide them";

const stamp = () => new Date().toISOString().slice(11, 19);

export function AboutTab(p: { autoCheck?: boolean; onAutoCheckDone?: () => void }) {
  const bus = ipc();
  const [version, setVersion] = useState<string | null>(null);
  const [beta, setBeta] = useState(false);
  const [devMode, setDevMode] = useState(getFlag(Keys.devMode));
  const [staging, setStaging] = useState(getFlag(Keys.useStaging));
  const [isProtected, setProtected] = useState(getItem(Keys.contentProtected) !== "false");
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<string | null>(null);
  const [result, setResult] = useState<{ kind: CheckKind; text: string } | null>(null);
  const [installing, setInstalling] = useState(false);
  const [percent, setPercent] = useState(0);
  const [statusLine, setStatusLine] = useState("");
  const [notesOpen, setNotesOpen] = useState(false);
  const [logs, setLogs] = useState<string[]>([]);
  const checkingRef = useRef(false);
  const autoDone = useRef(false);
  const resultTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const logBox = useRef<HTMLDivElement>(null);

  const log = (text: string) => {
    const line = `[${stamp()}] ${text}`;
    console.log("[DevMode] " + line);
    setLogs((l) => [...l, line].slice(-LOG_LIMIT));
  };
  const channel = () => (beta ? "beta" : "stable");
  const showResult = (r: { kind: CheckKind; text: string }, ms: number) => {
    setResult(r);
    if (resultTimer.current) clearTimeout(resultTimer.current);
    resultTimer.current = setTimeout(() => setResult(null), ms);
  };

  useEffect(() => setFlag(Keys.devMode, devMode), [devMode]);
  // The panel follows its newest line by scrolling itself only: scrolling it into view would move
  // the tab, and the buttons with it, under the pointer.
  useEffect(() => {
    const box = logBox.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [logs]);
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
    setResult(null);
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
      // A build without an update feed is a fact about the build, not a failed check.
      showResult({ kind: /not configured in this build/i.test(text) ? "note" : "error", text }, 8000);
    } finally {
      log("Update check complete");
      checkingRef.current = false;
      setChecking(false);
    }
  };
  useEffect(() => {
    if (!p.autoCheck || autoDone.current || version === null || checkingRef.current) return;
    autoDone.current = true;
    const t = setTimeout(() => void check().then(() => p.onAutoCheckDone?.()), 300);
    return () => clearTimeout(t);
  }, [p.autoCheck, version]);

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
      const u = await shellUpdate();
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
      alert("Failed to install update: " + errorText(e));
      setInstalling(false);
    }
  };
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
    if (!confirm("Are you sure you want to quit Ostrel Recorder?")) return;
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
  const ua = navigator.userAgent.split(" ").slice(-2).join(" ");
  return (
    <div class="settings-tab" data-tab="about">
      <h2>About</h2>
      <p class="muted">Version info and updates</p>
      {update && (
        <div class="card update-card" data-update={update}>
          <strong>
            {installing ? <Spinner /> : "✓"} {installing ? "Updating..." : "Update Available!"}
          </strong>
          <p class="muted">{installing ? statusLine : `Version ${update} is ready. You're on ${version ?? "unknown"}.`}</p>
          {installing ? (
            <div class="row">
              <ProgressBar percent={percent} />
              <span data-install-percent="">{percent}%</span>
            </div>
          ) : (
            <div class="row">
              <button class="btn" onClick={() => setNotesOpen(true)}>
                What's New
              </button>
              <button class="btn primary" onClick={() => void install()}>
                Install Update
              </button>
            </div>
          )}
        </div>
      )}
      <Card title="Recorder" hint={`Version ${version ?? "loading..."}`}>
        <p class="muted">A local audio recording app with Ostrel upload support</p>
        {!installing && (
          <button class="btn" disabled={checking} onClick={() => void (update ? install() : check())}>
            {checking ? (
              <>
                <Spinner /> Checking...
              </>
            ) : update ? (
              `Update to ${update}`
            ) : (
              "Check for Updates"
            )}
          </button>
        )}
        {result && (
          <p class={{ error: "error-text", note: "muted", "up-to-date": "ok-note" }[result.kind]} data-check-result={result.kind}>
            {result.text}
          </p>
        )}
      </Card>
      <Card>
        <Row title="Beta Updates" hint="Get early access to new features and improvements">
          <Switch label="Beta Updates" checked={beta} onChange={(v) => void toggleBeta(v)} />
        </Row>
        {beta && <p class="hint">Beta releases may contain bugs. Stable releases are still included.</p>}
      </Card>
      <Card>
        <Row title="Developer Mode" hint="Show debug logs and developer tools">
          <Switch label="Developer Mode" checked={devMode} onChange={setDevMode} />
        </Row>
      </Card>
      {devMode && (
        <Card title="Developer Tools">
          <Row title="Use Staging Environment" hint="Connect to staging instead of production">
            <Switch label="Use Staging Environment" checked={staging} onChange={(v) => void toggleStaging(v)} />
          </Row>
          <Row
            title="Allow Screenshots"
            hint={SCREENSHOT_HINT}
          >
            <Switch label="Allow Screenshots" checked={!isProtected} onChange={(v) => void toggleScreenshots(v)} />
          </Row>
          <div class="dev-buttons">
            <button class="btn small" disabled={checking} onClick={() => void check()}>
              {checking ? "Checking..." : "Check Updates"}
            </button>
            <button class="btn small" onClick={() => setLogs([])}>
              Clear Logs
            </button>
            <button class="btn small" onClick={() => void checkPermissions()}>
              Check Permissions
            </button>
            <button class="btn small" onClick={() => void testDetection()}>
              Test Meeting Detection
            </button>
            <button class="btn small" onClick={() => void resetOnboarding()}>
              Reset Onboarding
            </button>
            <button class="btn small" onClick={() => void repair()}>
              Repair Database
            </button>
          </div>
          <div class="app-info">
            <strong>App Info</strong>
            <div>Version: {version ?? "unknown"}</div>
            <div>Platform: {navigator.platform}</div>
            <div>User Agent: {ua}</div>
          </div>
          <strong>Debug Logs</strong>
          <div class="debug-log" data-debug-log="" ref={logBox}>
            {logs.length === 0 ? (
              <span class="muted">No logs yet. Try clicking "Check Updates" above.</span>
            ) : (
              logs.map((l) => <div class={l.includes("ERROR") ? "error-text" : ""}>{l}</div>)
            )}
          </div>
        </Card>
      )}
      <Card>
        <Row title="Quit Application" hint="Close the recorder completely">
          <button class="btn danger" onClick={() => void quit()}>
            Quit
          </button>
        </Row>
      </Card>
      <ReleaseNotesDialog
        open={notesOpen && !!update}
        onClose={() => setNotesOpen(false)}
        version={update ?? ""}
        currentVersion={version ?? undefined}
        mode="update-available"
        onInstall={() => {
          setNotesOpen(false);
          void install();
        }}
      />
    </div>
  );
}
