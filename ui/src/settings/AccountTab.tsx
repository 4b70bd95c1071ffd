// The Account tab: sign-in (the sign-in window or a pasted access token), the workspace that
// uploads go to, and automatic upload. The sign-in state is a hook in account/, each panel a view there.
import { cloudWebBase } from "../build-config";
import { getFlag, Keys } from "../storage";
import { SignedInPanel } from "./account/SignedInPanel";
import { SignedOutPanel } from "./account/SignedOutPanel";
import { CheckingPanel, RenewalPanel } from "./account/RenewalPanel";
import { useAuth } from "./account/useAuth";
import { useTokenLogin } from "./account/useTokenLogin";

declare const __OSTREL_IDENTITY_HOST__: string | undefined;
const identityHost = (typeof __OSTREL_IDENTITY_HOST__ === "string" ? __OSTREL_IDENTITY_HOST__ : "").replace(/\/+$/, "");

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
  const staging = getFlag(Keys.useStaging);
  const a = useAuth(staging);
  const t = useTokenLogin(a.checkAuth);
  const signUp = registrationUrl(staging);
  if (a.status === null) return <CheckingPanel />;
  if (a.signedIn) return <SignedInPanel a={a} />;
  if (a.status.state === "renewing" || a.status.state === "unavailable") return <RenewalPanel a={a} />;
  return <SignedOutPanel a={a} t={t} staging={staging} signUp={signUp} />;
}
