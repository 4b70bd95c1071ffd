// The Account tab when signed out: Login (the sign-in window), Sign Up when the build names a
// provider, or a pasted access token.
import type { Auth } from "./useAuth";
import type { TokenLogin } from "./useTokenLogin";

export function SignedOutPanel({ a, t, staging, signUp }: { a: Auth; t: TokenLogin; staging: boolean; signUp: string | null }) {
  const { signingIn, notice } = a;
  const { tokenForm, setTokenForm, token, setToken, saving, checking, saveToken } = t;
  return (
    <div class="auth-panel" data-signed-in="false">
      <p>Login to upload recordings to your Ostrel workspace</p>
      <div class="row">
        <button class="btn primary" disabled={signingIn} onClick={() => void a.login()}>
          {signingIn ? "Opening login window..." : "Login" + (staging ? " (Staging)" : "")}
        </button>
        {signUp && (
          <button class="btn" onClick={() => window.open(signUp, "_blank")}>
            Sign Up
          </button>
        )}
      </div>
      {notice && !signingIn && (
        <p class="hint" data-notice="sign-in">
          {notice}
        </p>
      )}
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
              {checking ? "Checking..." : saving ? "Saving..." : "Login"}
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
