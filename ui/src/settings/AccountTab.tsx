// The Account tab: sign-in (the sign-in window or a pasted access token), the workspace that
// uploads go to, and automatic upload.
import { useEffect, useRef, useState } from "preact/hooks";
import { cloudWebBase } from "../build-config";
import { showFailure } from "../dashboard/toasts";
import { errorText, ipc } from "../ipc/ipc";
import { getFlag, getItem, Keys, setFlag, setItem } from "../storage";
import { Row, Select, Spinner, Switch } from "../ui/controls";
import { asList } from "./apply";

declare const __OSTREL_IDENTITY_HOST__: string | undefined;
const identityHost = (typeof __OSTREL_IDENTITY_HOST__ === "string" ? __OSTREL_IDENTITY_HOST__ : "").replace(/\/+$/, "");

interface Workspace {
  id: string;
  name: string;
  segment_identifier: string;
}

/** The identity provider's registration page, or null when the build names no provider or web app. */
export function registrationUrl(staging: boolean): string | null {
  const web = cloudWebBase(staging);
  if (!identityHost || !web) return null;
  const q = new URLSearchParams({ client_id: "ostrel", response_type: "code", scope: "openid", redirect_uri: web, kc_locale: "EN" });
  return `${identityHost}/realms/ostrel/protocol/openid-connect/registrations?${q}`;
}

export function AccountTab() {
  return (
    <div class="settings-tab" data-tab="account">
      <h2>Account & Upload</h2>
      <p class="muted">Manage your Ostrel account and upload settings</p>
      <AuthSettings />
    </div>
  );
}

function AuthSettings() {
  const bus = ipc();
  const staging = getFlag(Keys.useStaging);
  const [signedIn, setSignedIn] = useState(false);
  const [workspaces, setWorkspaces] = useState<Workspace[]>([]);
  const [selected, setSelected] = useState(getItem(Keys.selectedWorkspace) ?? "");
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [autoUpload, setAutoUpload] = useState(getFlag(Keys.autoUpload));
  const [tokenForm, setTokenForm] = useState(false);
  const [token, setToken] = useState("");
  const [saving, setSaving] = useState(false);
  const alive = useRef(true);

  const loadWorkspaces = async () => {
    setLoading(true);
    setError(null);
    const useStaging = getFlag(Keys.useStaging);
    console.log("[AuthSettings] Fetching workspaces... (staging:", useStaging, ")");
    try {
      const list = asList<Workspace>(await bus.invoke("get_workspaces", { useStaging }));
      console.log("[AuthSettings] Got workspaces:", list);
      if (!alive.current) return;
      setWorkspaces(list);
      if (list.length === 0) setError("No workspaces found. You may need to create one at " + (cloudWebBase(useStaging) || "the Ostrel web app"));
      else {
        const stored = getItem(Keys.selectedWorkspace);
        const keep = list.find((w) => w.segment_identifier === stored);
        const pick = keep ? keep.segment_identifier : list[0].segment_identifier;
        if (!keep) setItem(Keys.selectedWorkspace, pick);
        setSelected(pick);
      }
    } catch (e) {
      console.error("[AuthSettings] Failed to load workspaces:", e);
      if (alive.current) setError("Failed to load workspaces: " + errorText(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  };
  const checkAuth = async () => {
    console.log("[AuthSettings] Checking authentication...");
    try {
      const ok = (await bus.invoke("is_authenticated")) === true;
      console.log("[AuthSettings] Is authenticated:", ok);
      if (!alive.current) return;
      setSignedIn(ok);
      if (ok) {
        console.log("[AuthSettings] Loading workspaces...");
        await loadWorkspaces();
      }
    } catch (e) {
      console.error("[AuthSettings] Failed to check auth:", e);
    }
  };
  useEffect(() => {
    void checkAuth();
    const offs = [
      bus.listen("auth-completed", () => {
        console.log("[AuthSettings] Auth completed, refreshing state");
        setTimeout(() => {
          if (!alive.current) return;
          void checkAuth();
          setSigningIn(false);
        }, 500);
      }),
      bus.listen("auth-error", (p) => {
        console.error("[AuthSettings] Auth error:", p);
        alert("Authentication failed: " + String(p));
        setSigningIn(false);
      }),
    ];
    return () => {
      alive.current = false;
      offs.forEach((f) => f());
    };
  }, []);

  // The sign-in window sends nothing when it is closed: when this window has the focus again while
  // a sign-in runs and nobody is signed in, the sign-in is over and "Login" is offered again.
  useEffect(() => {
    if (!signingIn) return;
    const onFocus = () =>
      void bus.invoke("is_authenticated").then(
        (ok) => {
          if (!alive.current) return;
          if (ok === true) void checkAuth();
          setSigningIn(false);
        },
        () => alive.current && setSigningIn(false),
      );
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [signingIn]);

  const login = async () => {
    setSigningIn(true);
    try {
      await bus.invoke("start_auth_flow", { useStaging: staging });
    } catch (e) {
      console.error("Failed to start login:", e);
      alert("Failed to start login: " + errorText(e));
      setSigningIn(false);
    }
  };
  const logout = async () => {
    try {
      await bus.invoke("logout");
      setSignedIn(false);
      setWorkspaces([]);
    } catch (e) {
      showFailure("Failed to logout:", e);
    }
  };
  const saveToken = async () => {
    const t = token.trim();
    if (!t) return alert("Please enter an access token");
    setSaving(true);
    try {
      await bus.invoke("save_access_token_directly", { accessToken: t });
      await checkAuth();
      setToken("");
      setTokenForm(false);
    } catch (e) {
      console.error("Failed to save token:", e);
      alert("Failed to save token: " + errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const signUp = registrationUrl(staging);

  if (signedIn)
    return (
      <div class="auth-panel" data-signed-in="true">
        <div class="card highlight row-between">
          <span>✓ Logged in</span>
          <button class="btn small" onClick={() => void logout()}>
            Logout
          </button>
        </div>
        <div class="row-between">
          <strong>Workspace</strong>
          {(error !== null || workspaces.length === 0) && !loading && (
            <button class="btn small" onClick={() => void loadWorkspaces()}>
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
  return (
    <div class="auth-panel" data-signed-in="false">
      <p>Login to upload recordings to your Ostrel workspace</p>
      <div class="row">
        <button class="btn primary" disabled={signingIn} onClick={() => void login()}>
          {signingIn ? "Opening login window..." : "Login" + (staging ? " (Staging)" : "")}
        </button>
        {signUp && (
          <button class="btn" onClick={() => window.open(signUp, "_blank")}>
            Sign Up
          </button>
        )}
      </div>
      {!tokenForm ? (
        <button class="link" onClick={() => setTokenForm(true)}>
          Use access token instead
        </button>
      ) : (
        <div class="token-form">
          <p>Paste your Ostrel access token</p>
          <input
            class="text"
            type="password"
            placeholder="Access token..."
            value={token}
            onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Enter" && void saveToken()}
          />
          <div class="row">
            <button class="btn primary" disabled={saving || !token.trim()} onClick={() => void saveToken()}>
              {saving ? "Saving..." : "Login"}
            </button>
            <button class="btn" onClick={() => setTokenForm(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
