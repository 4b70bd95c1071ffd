// The Account tab's sign-in state: whether someone is signed in (checked at once, after the sign-in
// window reports, and when this window has the focus again during a sign-in; again and again while a
// renewal waits for the sign-in service), the workspaces that uploads may go to, and logging in and
// out. Until the first check answers the tab shows neither "Logged in" nor "Login".
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cloudWebBase } from "../../build-config";
import { showFailure } from "../../dashboard/toasts";
import type { AuthStatus } from "../../ipc/commands";
import { errorText, ipc } from "../../ipc/ipc";
import { getFlag, getItem, Keys, setItem } from "../../storage";
import { asList } from "../apply";

export interface Workspace {
  id: string;
  name: string;
  segment_identifier: string;
}

// How soon a renewal that has not been answered is asked about again (each check itself waits a
// little for the answer).
const RENEWAL_RECHECK_MS = 1000;

const SIGNED_OUT: AuthStatus = { state: "signed_out", message: null, waitingS: 0 };

function asStatus(v: unknown): AuthStatus {
  const s = v as Partial<AuthStatus> | null;
  const states: AuthStatus["state"][] = ["signed_in", "signed_out", "renewing", "ended", "unavailable"];
  if (!s || !states.includes(s.state as AuthStatus["state"])) return SIGNED_OUT;
  return { state: s.state!, message: typeof s.message === "string" ? s.message : null, waitingS: Number(s.waitingS) || 0 };
}

export function useAuth(staging: boolean) {
  const bus = ipc();
  // null until the first check has answered.
  const [status, setStatus] = useState<AuthStatus | null>(null);
  const signedIn = status?.state === "signed_in";
  const [workspaces, setWorkspaces] = useState<Workspace[]>([]);
  const [selected, setSelected] = useState(getItem(Keys.selectedWorkspace) ?? "");
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  // Why the last sign-in ended without signing anyone in, when nothing else said so.
  const [notice, setNotice] = useState<string | null>(null);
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
      const st = asStatus(await bus.invoke("get_auth_status"));
      console.log("[AuthSettings] Is authenticated:", st.state === "signed_in");
      if (!alive.current) return;
      setStatus(st);
      // Why the sign-in ended (or what is wrong with the stored one) stays in view under Login.
      if ((st.state === "ended" || st.state === "signed_out") && st.message) setNotice(st.message);
      if (st.state === "signed_in") {
        console.log("[AuthSettings] Loading workspaces...");
        await loadWorkspaces();
      }
    } catch (e) {
      console.error("[AuthSettings] Failed to check auth:", e);
      if (alive.current) setStatus((old) => old ?? SIGNED_OUT);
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

  // A renewal that waits for the sign-in service is asked about again until it is answered.
  useEffect(() => {
    if (status?.state !== "renewing") return;
    const timer = setTimeout(() => void checkAuth(), RENEWAL_RECHECK_MS);
    return () => clearTimeout(timer);
  }, [status]);

  // The sign-in window sends nothing when it is closed: when this window has the focus again while
  // a sign-in runs and nobody is signed in, the sign-in is over and "Login" is offered again.
  // Listened for as the window shows the sign-in running, not a frame later: a focus that comes
  // back at once is not missed.
  useLayoutEffect(() => {
    if (!signingIn) return;
    const onFocus = () =>
      void bus.invoke("get_auth_status").then(
        (st) => {
          if (!alive.current) return;
          if (asStatus(st).state === "signed_in") void checkAuth();
          else setNotice("Not logged in: the sign-in did not finish. Choose Login to try again.");
          setSigningIn(false);
        },
        () => alive.current && setSigningIn(false),
      );
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [signingIn]);

  const login = async () => {
    setNotice(null);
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
      setStatus(SIGNED_OUT);
      setNotice(null);
      setWorkspaces([]);
    } catch (e) {
      showFailure("Failed to logout:", e);
    }
  };

  return { status, signedIn, workspaces, selected, setSelected, loading, error, signingIn, notice, loadWorkspaces, checkAuth, login, logout };
}

export type Auth = ReturnType<typeof useAuth>;
