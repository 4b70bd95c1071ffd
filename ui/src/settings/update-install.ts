// The About tab's install path: the self-update service's download-and-install with its progress
// ("updater-download" events of the request id that the shell's check handed out).
import { downloadAndInstallShellUpdate, type UpdateCandidate } from "../ipc/shell";

export interface InstallProgress {
  started(total: number): void;
  chunk(length: number): void;
  finished(): void;
}

export function downloadAndInstall(u: UpdateCandidate, on: InstallProgress): Promise<void> {
  return downloadAndInstallShellUpdate(u, (e) => {
    if (e.event === "Started") on.started(typeof e.data?.contentLength === "number" ? e.data.contentLength : 0);
    else if (e.event === "Progress") on.chunk(typeof e.data?.chunkLength === "number" ? e.data.chunkLength : 0);
    else if (e.event === "Finished") on.finished();
  });
}

const MiB = 1024 * 1024;
export const mib = (bytes: number) => (bytes / MiB).toFixed(1);

/** Tracks the download: percentage, status line and the 10 % steps that get a log line. */
export class DownloadMeter {
  total = 0;
  downloaded = 0;
  lastLogged = 0;
  constructor(
    private set: (percent: number, status: string) => void,
    private log: (line: string) => void,
  ) {}
  started(total: number) {
    this.total = total;
    this.set(0, `Downloading... (${mib(total)} MB)`);
    this.log(`Download started: ${mib(total)} MB total`);
  }
  chunk(length: number) {
    this.downloaded += length;
    const p = this.total > 0 ? Math.round((this.downloaded / this.total) * 100) : 0;
    this.set(p, `Downloading... ${mib(this.downloaded)} / ${mib(this.total)} MB`);
    if (p - this.lastLogged >= 10) {
      this.log(`Download progress: ${p}% (${mib(this.downloaded)} MB)`);
      this.lastLogged = Math.floor(p / 10) * 10;
    }
  }
  finished() {
    this.set(100, "Installing update...");
    this.log("Download finished, installing...");
  }
}

/** Plain words for a refused or failed install: that the update was not installed, and why. */
export function updateRefusalText(raw: string): string {
  const why = /signature|another key|key id/i.test(raw)
    ? "it is not signed by Ostrel's update key, so it may not be genuine."
    : /larger than/i.test(raw)
      ? "the download is larger than an update can be."
      : /Failed to write|No space|disk/i.test(raw)
        ? "it could not be saved on this computer."
        : /Download request failed|connect|resolve|timed out|too slow|Empty reply|Connection/i.test(raw)
          ? "it could not be downloaded. Check your internet connection, then try again."
          : "something went wrong while installing it. Try again later.";
  return `The update was not installed: ${why}`;
}

/** Resolves once the page has drawn what was set before it: an alert blocks the page, so what
 * should not stay behind it is cleared first. */
export const afterPaint = () =>
  new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
