// The shell's own operations that the page uses, as plug-in commands checked by window label.
import type { UpdateCandidate, UpdateDownloadEvent } from "./commands";
import { ipc } from "./ipc";
import { bridgeToken } from "./transports";

export type { UpdateCandidate, UpdateDownloadEvent };

/** The application version from the shell's configuration. */
export function appVersion(): Promise<string> {
  return ipc().invoke("plugin:app|version");
}

/** Starts moving the current window with the pointer; a refusal is logged (the window stays). */
export function startDragging(): void {
  ipc()
    .invoke("plugin:window|start_dragging")
    .catch((e) => console.error("Failed to start dragging:", e));
}

/** Asks the self-update service about the configured feed; null when there is no newer version. */
export function checkForShellUpdate(): Promise<UpdateCandidate | null> {
  return ipc().invoke("plugin:updater|check");
}

/**
 * Downloads the checked update, verifies its signature and installs it; `onEvent` hears the
 * download's steps. The package installed is the one the check reported. The steps are events,
 * which can travel apart from the command's answer (the test bridge sends them on a socket of
 * their own): after the answer the download's "Finished" is still waited for, at most
 * `finishWaitMs`, so its last steps are not lost.
 */
export async function downloadAndInstallShellUpdate(
  update: UpdateCandidate,
  onEvent?: (e: UpdateDownloadEvent) => void,
  finishWaitMs = 2000,
): Promise<void> {
  const bus = ipc();
  let finished = () => {};
  const seenFinish = new Promise<void>((resolve) => (finished = resolve));
  const stop = bus.listen("updater-download", (p) => {
    const e = p as { rid?: unknown } & UpdateDownloadEvent;
    if (!e || e.rid !== update.rid) return;
    onEvent?.(e);
    if (e.event === "Finished") finished();
  });
  let late: ReturnType<typeof setTimeout> | undefined;
  try {
    await bus.invoke("plugin:updater|download_and_install", { rid: update.rid });
    await Promise.race([seenFinish, new Promise<void>((resolve) => (late = setTimeout(resolve, finishWaitMs)))]);
  } finally {
    clearTimeout(late);
    stop();
  }
}

/** Ends the program and starts it again (the process plug-in's relaunch). */
export function relaunch(): Promise<void> {
  return ipc().invoke("plugin:process|restart");
}

function encodePath(filePath: string): string {
  return filePath.split("/").map(encodeURIComponent).join("/");
}

/**
 * The address under which the web view loads a local file: the asset protocol inside the
 * program, the bridge program's "/asset/" route in the browser tests.
 */
export function assetUrl(filePath: string): string {
  const encoded = encodePath(filePath);
  if (typeof window !== "undefined" && window.webkit?.messageHandlers?.ostrel) return `asset://localhost${encoded}`;
  // A media element cannot send the bridge's header: its secret goes in the address.
  const token = bridgeToken();
  return token ? `/asset${encoded}?token=${encodeURIComponent(token)}` : `/asset${encoded}`;
}

/**
 * The address an audio element plays a local file from. WebKitGTK's media player does not load
 * the asset protocol, so inside the program the shell's media server serves the same files; its
 * base comes with the page's start-up script. Elsewhere this is the asset address.
 */
export function mediaUrl(filePath: string): string {
  const base = typeof window !== "undefined" ? window.__OSTREL_MEDIA_BASE__ : undefined;
  if (typeof base === "string" && base) return `${base}${encodePath(filePath)}`;
  return assetUrl(filePath);
}
