// The About tab's developer tools card: staging and screenshot switches, the check buttons, the
// app's facts and the debug log.
import { Card, Row, Switch } from "../../ui/controls";
import type { DebugLog } from "./useDebugLog";
import type { DevTools } from "./useDevTools";

/** X11 lets every client read every window: no switch keeps windows out of screenshots here. */
export const SCREENSHOT_HINT = "Windows appear in screenshots and screen shares: this system cannot hide them";

export interface DeveloperToolsProps {
  tools: DevTools;
  debug: DebugLog;
  version: string | null;
  checking: boolean;
  check: () => Promise<void>;
}

export function DeveloperTools({ tools, debug, version, checking, check }: DeveloperToolsProps) {
  const { logs } = debug;
  const ua = navigator.userAgent.split(" ").slice(-2).join(" ");
  return (
    <Card title="Developer Tools">
      <Row title="Use Staging Environment" hint="Connect to staging instead of production">
        <Switch label="Use Staging Environment" checked={tools.staging} onChange={(v) => void tools.toggleStaging(v)} />
      </Row>
      <Row
        title="Allow Screenshots"
        hint={SCREENSHOT_HINT}
      >
        <Switch label="Allow Screenshots" checked={!tools.isProtected} onChange={(v) => void tools.toggleScreenshots(v)} />
      </Row>
      <div class="dev-buttons">
        <button class="btn small" disabled={checking} onClick={() => void check()}>
          {checking ? "Checking..." : "Check Updates"}
        </button>
        <button class="btn small" onClick={debug.clear}>
          Clear Logs
        </button>
        <button class="btn small" onClick={() => void tools.checkPermissions()}>
          Check Permissions
        </button>
        <button class="btn small" onClick={() => void tools.testDetection()}>
          Test Meeting Detection
        </button>
        <button class="btn small" onClick={() => void tools.resetOnboarding()}>
          Reset Onboarding
        </button>
        <button class="btn small" onClick={() => void tools.repair()}>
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
      <div class="debug-log" data-debug-log="" ref={debug.box}>
        {logs.length === 0 ? (
          <span class="muted">No logs yet. Try clicking "Check Updates" above.</span>
        ) : (
          logs.map((l) => <div class={l.includes("ERROR") ? "error-text" : ""}>{l}</div>)
        )}
      </div>
    </Card>
  );
}
