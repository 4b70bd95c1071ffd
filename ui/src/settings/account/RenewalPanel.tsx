// The Account tab while the sign-in is not settled: the first check, a renewal that waits for the
// sign-in service (a stall is no sign-out: the user is still logged in), and a renewal that failed
// without ending the sign-in, which can be tried again.
import { Spinner } from "../../ui/controls";
import type { Auth } from "./useAuth";

export function CheckingPanel() {
  return (
    <div class="auth-panel" data-signed-in="checking">
      <p>
        <Spinner /> Checking your sign-in...
      </p>
    </div>
  );
}

export function RenewalPanel({ a }: { a: Auth }) {
  const renewing = a.status?.state === "renewing";
  return (
    <div class="auth-panel" data-signed-in={renewing ? "renewing" : "unavailable"}>
      <div class="card highlight row-between">
        <span>{renewing ? <><Spinner /> Renewing your sign-in...</> : "Logged in, but the sign-in could not be renewed"}</span>
        <button class="btn small" onClick={() => void a.logout()}>
          Logout
        </button>
      </div>
      {a.status?.message && <p class="hint">{a.status.message}</p>}
      {!renewing && (
        <button class="btn small" onClick={() => void a.checkAuth()}>
          Retry
        </button>
      )}
    </div>
  );
}
