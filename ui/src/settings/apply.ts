// How the settings controls write: a switch shows the new value at once and returns to the old one
// when its command fails; a list keeps the new value. Either shows the failure.
import { useCallback, useRef, useState } from "preact/hooks";
import { showFailure } from "../dashboard/toasts";
import type { CommandArgs, CommandName } from "../ipc/commands";
import { ipc } from "../ipc/ipc";

export async function applySwitch<T>(
  set: (v: T) => void,
  old: T,
  next: T,
  cmd: CommandName,
  args: CommandArgs<CommandName>,
  failure: string,
): Promise<boolean> {
  set(next);
  try {
    await ipc().invoke(cmd, args);
    return true;
  } catch (e) {
    set(old);
    showFailure(failure, e);
    return false;
  }
}

export async function applyChoice<T>(set: (v: T) => void, next: T, cmd: CommandName, args: CommandArgs<CommandName>, failure: string) {
  set(next);
  try {
    await ipc().invoke(cmd, args);
  } catch (e) {
    showFailure(failure, e);
  }
}

/** A list of the answer, or empty when the answer is not a list. */
export const asList = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/**
 * A setting whose stored value is read when the tab opens: that answer may come after the user has
 * already changed the control, so a loaded value never replaces one the user set.
 * Returns the value, the user's setter and the loader's setter.
 */
export function useSetting<T>(initial: T): [T, (v: T) => void, (v: T) => void] {
  const [value, setValue] = useState(initial);
  const edited = useRef(false);
  const set = useCallback((v: T) => {
    edited.current = true;
    setValue(v);
  }, []);
  const load = useCallback((v: T) => {
    if (!edited.current) setValue(v);
  }, []);
  return [value, set, load];
}
