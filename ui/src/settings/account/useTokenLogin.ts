// Signing in with a pasted access token instead of the sign-in window. The token is stored first
// (every cloud call reads it from the keychain) and then checked against the workspace service: only
// a token that service accepts counts as logged in; one it does not is removed again.
import { useState } from "preact/hooks";
import { errorText, ipc } from "../../ipc/ipc";
import { getFlag, Keys } from "../../storage";

export function useTokenLogin(checkAuth: () => Promise<void>) {
  const bus = ipc();
  const [tokenForm, setTokenForm] = useState(false);
  const [token, setToken] = useState("");
  const [saving, setSaving] = useState(false);
  const [checking, setChecking] = useState(false);

  const saveToken = async () => {
    const t = token.trim();
    if (!t) return alert("Please enter an access token");
    setSaving(true);
    try {
      try {
        await bus.invoke("save_access_token_directly", { accessToken: t });
      } catch (e) {
        console.error("Failed to save token:", e);
        alert("Failed to save token: " + errorText(e));
        return;
      }
      setChecking(true);
      try {
        await bus.invoke("get_workspaces", { useStaging: getFlag(Keys.useStaging) });
      } catch (e) {
        console.warn("[AuthSettings] The access token was not accepted:", e);
        await bus
          .invoke("logout")
          .catch((e2) => console.error("[AuthSettings] Failed to remove the refused token:", e2));
        alert(
          "Not logged in: the access token could not be checked with your Ostrel workspace (" +
            errorText(e) +
            "). Check the token and your internet connection, then try again.",
        );
        return;
      }
      await checkAuth();
      setToken("");
      setTokenForm(false);
    } finally {
      setSaving(false);
      setChecking(false);
    }
  };

  return { tokenForm, setTokenForm, token, setToken, saving, checking, saveToken };
}

export type TokenLogin = ReturnType<typeof useTokenLogin>;
