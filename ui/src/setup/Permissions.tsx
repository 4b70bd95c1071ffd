// The wizard's Permissions step: microphone and system audio (required), window access (optional),
// and the restart a new grant needs.
import { ipc } from "../ipc/ipc";
import { Spinner } from "../ui/controls";
import type { Access } from "./access";
import { usePermissions } from "./usePermissions";

export function Permissions({
  back,
  next,
  firstCheck: first,
  restartRequired,
  onRestartRequired,
}: {
  back: () => void;
  next: () => void;
  firstCheck: { current: Access | null };
  restartRequired: boolean;
  onRestartRequired: () => void;
}) {
  const { access, checking, check, request } = usePermissions(first, onRestartRequired);
  const both = !!access?.microphone && !!access?.systemAudio;
  const restart = () => void ipc().invoke("plugin:process|restart").catch((e) => console.error("Failed to restart:", e));
  return (
    <div class="wizard-step">
      <h2 tabIndex={-1} data-view-focus>Permissions</h2>
      <p class="muted">Grant access to record your microphone and system audio.</p>
      <PermissionRow title="Microphone" hint="Capture your voice (the default PulseAudio input)" granted={access?.microphone}>
        <button class="btn small" disabled={checking} onClick={request("request_microphone_access", "Failed to request mic access:", 500)}>
          Grant
        </button>
      </PermissionRow>
      <PermissionRow title="System Audio" hint="Capture system audio (the monitor of the default output)" granted={access?.systemAudio}>
        <button
          class="btn small"
          disabled={checking}
          onClick={request("request_system_audio_access", "Failed to request screen recording access:", 500)}
        >
          Grant
        </button>
      </PermissionRow>
      <PermissionRow title="Window access" badge="Optional" hint="Meeting detection (window titles on the X display)" granted={access?.accessibility} dim>
        <button
          class="btn small"
          disabled={checking}
          onClick={request("request_accessibility_access", "Failed to request accessibility access:", 1000)}
        >
          Enable
        </button>
      </PermissionRow>
      <PermissionRow title="Calendar" badge="Coming Soon" hint="Show upcoming meetings" dim />
      <button class="btn" onClick={() => void check()} disabled={checking}>
        {checking && <Spinner />} Refresh Status
      </button>
      {restartRequired && both && (
        <div class="card highlight" data-restart="">
          <strong>Restart Required</strong>
          <p>Permissions granted! Restart to activate them.</p>
          <button class="btn primary" onClick={restart}>
            Restart
          </button>
        </div>
      )}
      {!both && <p class="hint">Grant microphone and system audio access to continue</p>}
      <div class="wizard-nav">
        <button class="btn" onClick={back}>
          Back
        </button>
        <button class="btn primary" disabled={!both || restartRequired} onClick={next}>
          Continue
        </button>
      </div>
    </div>
  );
}

function PermissionRow(props: {
  title: string;
  hint: string;
  badge?: string;
  granted?: boolean;
  dim?: boolean;
  children?: preact.ComponentChildren;
}) {
  const showStatus = props.children !== undefined;
  return (
    <div class={"perm-row" + (props.dim ? " dim" : "")} data-permission={props.title} data-granted={props.granted === true ? "true" : "false"}>
      <span class={"perm-icon" + (props.granted ? " ok" : "")}>{props.granted ? "✓" : "•"}</span>
      <div class="perm-text">
        <div>
          <strong>{props.title}</strong> {props.badge && <span class="badge">{props.badge}</span>}
        </div>
        <div class="muted">{props.hint}</div>
      </div>
      {showStatus && props.granted !== true && <div class="perm-actions">{props.children}</div>}
    </div>
  );
}
