// The Permissions step's state: the access checks (at once, on Refresh and after each request), and
// whether a grant since the page's first check needs a restart.
import { useEffect, useRef, useState } from "preact/hooks";
import type { CommandName } from "../ipc/commands";
import { ipc } from "../ipc/ipc";
import { checkAccess, type Access } from "./access";

export function usePermissions(first: { current: Access | null }, onRestartRequired: () => void) {
  const [access, setAccess] = useState<Access | null>(null);
  const [checking, setChecking] = useState(false);
  const alive = useRef(true);

  const check = async () => {
    setChecking(true);
    try {
      const a = await checkAccess();
      if (!first.current) first.current = a;
      else if ((!first.current.microphone && a.microphone) || (!first.current.systemAudio && a.systemAudio))
        onRestartRequired();
      if (alive.current) setAccess(a);
    } catch (e) {
      console.error("Failed to check permissions:", e);
    } finally {
      if (alive.current) setChecking(false);
    }
  };
  useEffect(() => {
    void check();
    return () => {
      alive.current = false;
    };
  }, []);
  const request = (cmd: CommandName, failure: string, recheckMs: number) => async () => {
    try {
      await ipc().invoke(cmd);
      setTimeout(() => alive.current && void check(), recheckMs);
    } catch (e) {
      console.error(failure, e);
    }
  };

  return { access, checking, check, request };
}
