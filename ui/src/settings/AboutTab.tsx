// The About tab: version, update check and install on the chosen channel, beta channel, developer
// tools with a debug log, and quitting. The updates, the developer tools and the log are hooks in
// about/, the update card and the tools card views there.
import { useEffect, useState } from "preact/hooks";
import { ReleaseNotesDialog } from "../dialogs/ReleaseNotesDialog";
import { getFlag, Keys, setFlag } from "../storage";
import { Card, Row, Spinner, Switch } from "../ui/controls";
import { DeveloperTools } from "./about/DeveloperTools";
import { UpdateCard } from "./about/UpdateCard";
import { useDebugLog } from "./about/useDebugLog";
import { useDevTools } from "./about/useDevTools";
import { useUpdater } from "./about/useUpdater";

export { LOG_LIMIT } from "./about/useDebugLog";
export { SCREENSHOT_HINT } from "./about/DeveloperTools";

export function AboutTab(p: { autoCheck?: boolean; onAutoCheckDone?: () => void }) {
  const [devMode, setDevMode] = useState(getFlag(Keys.devMode));
  const debug = useDebugLog();
  const tools = useDevTools(debug.log);
  const u = useUpdater(debug.log, p.autoCheck, p.onAutoCheckDone);
  const { version, update, installing, checking, result, beta } = u;

  useEffect(() => setFlag(Keys.devMode, devMode), [devMode]);

  return (
    <div class="settings-tab" data-tab="about">
      <h2>About</h2>
      <p class="muted">Version info and updates</p>
      {update && <UpdateCard u={u} />}
      <Card title="Recorder" hint={`Version ${version ?? "loading..."}`}>
        <p class="muted">A local audio recording app with Ostrel upload support</p>
        {!installing && (
          <button class="btn" disabled={checking} onClick={() => void (update ? u.install() : u.check())}>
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
        {/* The line keeps its place, empty or with the last result hidden, so nothing below moves. */}
        <p
          class={`check-result ${result ? { error: "error-text", note: "muted", "up-to-date": "ok-note" }[result.kind] : ""} ${result?.shown ? "" : "spent"}`}
          data-check-result={result?.shown ? result.kind : undefined}
          aria-live="polite"
        >
          {result?.text ?? "\u00a0"}
        </p>
      </Card>
      <Card>
        <Row title="Beta Updates" hint="Get early access to new features and improvements">
          <Switch label="Beta Updates" checked={beta} onChange={(v) => void u.toggleBeta(v)} />
        </Row>
        {beta && <p class="hint">Beta releases may contain bugs. Stable releases are still included.</p>}
      </Card>
      <Card>
        <Row title="Developer Mode" hint="Show debug logs and developer tools">
          <Switch label="Developer Mode" checked={devMode} onChange={setDevMode} />
        </Row>
      </Card>
      {devMode && <DeveloperTools tools={tools} debug={debug} version={version} checking={checking} check={u.check} />}
      <Card>
        <Row title="Quit Application" hint="Close the recorder completely">
          <button class="btn danger" onClick={() => void tools.quit()}>
            Quit
          </button>
        </Row>
      </Card>
      <ReleaseNotesDialog
        open={u.notesOpen && !!update}
        onClose={() => u.setNotesOpen(false)}
        version={update ?? ""}
        currentVersion={version ?? undefined}
        mode="update-available"
        onInstall={() => {
          u.setNotesOpen(false);
          void u.install();
        }}
      />
    </div>
  );
}
