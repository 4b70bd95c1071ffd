// Signing in with a pasted access token instead of the sign-in window.
import { useState } from "preact/hooks";
import { errorText, ipc } from "../../ipc/ipc";

export function useTokenLogin(checkAuth: () => Promise<void>) {
  const bus = ipc();
  const [tokenForm, setTokenForm] = useState(false);
  const [token, setToken] = useState("");
  const [saving, setSaving] = useState(false);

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

  return { tokenForm, setTokenForm, token, setToken, saving, saveToken };
}

export type TokenLogin = ReturnType<typeof useTokenLogin>;
