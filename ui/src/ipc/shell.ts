// The shell's own operations that the page uses, as plug-in commands checked by window label.
import { ipc } from "./ipc";

/** The application version from the shell's configuration. */
export function appVersion(): Promise<string> {
  return ipc().invoke<string>("plugin:app|version");
}

/** Starts moving the current window with the pointer. */
export function startDragging(): Promise<void> {
  return ipc().invoke<void>("plugin:window|start_dragging");
}

export interface UpdateCandidate {
  version: string;
  date?: string | null;
  body?: string | null;
}

/** Asks the self-update service about the configured feed; null when there is no newer version. */
export function checkForShellUpdate(): Promise<UpdateCandidate | null> {
  return ipc().invoke<UpdateCandidate | null>("plugin:updater|check");
}
