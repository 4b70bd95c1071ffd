// The Account tab when signed in: logout, the workspace for uploads (with retry), and automatic upload.
import { useState } from "preact/hooks";
import { getFlag, Keys, setFlag, setItem } from "../../storage";
import { Row, Select, Spinner, Switch } from "../../ui/controls";
import type { Auth } from "./useAuth";

export function SignedInPanel({ a }: { a: Auth }) {
  const { error, workspaces, loading, selected, setSelected } = a;
  const [autoUpload, setAutoUpload] = useState(getFlag(Keys.autoUpload));
  return (
    <div class="auth-panel" data-signed-in="true">
      <div class="card highlight row-between">
        <span>✓ Logged in</span>
        <button class="btn small" onClick={() => void a.logout()}>
          Logout
        </button>
      </div>
      <div class="row-between">
        <strong>Workspace</strong>
        {(error !== null || workspaces.length === 0) && !loading && (
          <button class="btn small" onClick={() => void a.loadWorkspaces()}>
            Retry
          </button>
        )}
      </div>
      {loading ? (
        <p>
          <Spinner /> Loading workspaces...
        </p>
      ) : error !== null ? (
        <p class="error-text">{error}</p>
      ) : workspaces.length === 0 ? (
        <p class="muted">No workspaces available</p>
      ) : (
        <>
          <Select
            label="Workspace"
            value={selected}
            placeholder="Select workspace"
            options={workspaces.map((w) => ({ value: w.segment_identifier, label: w.name }))}
            onChange={(v) => {
              setItem(Keys.selectedWorkspace, v);
              setSelected(v);
            }}
          />
          <p class="hint">Recordings will be uploaded to this workspace</p>
        </>
      )}
      <Row title="Auto Upload" hint="Automatically upload recordings when they finish">
        <Switch
          label="Auto Upload"
          checked={autoUpload}
          onChange={(v) => {
            setFlag(Keys.autoUpload, v);
            setAutoUpload(v);
          }}
        />
      </Row>
    </div>
  );
}
