// The About tab's card of an available update: what's new and install, or the install's progress.
import { ProgressBar, Spinner } from "../../ui/controls";
import type { Updater } from "./useUpdater";

export function UpdateCard({ u }: { u: Updater }) {
  const { update, installing, statusLine, version, percent } = u;
  return (
    <div class="card update-card" data-update={update}>
      <strong>
        {installing ? <Spinner /> : "✓"} {installing ? "Updating..." : "Update Available!"}
      </strong>
      <p class="muted">{installing ? statusLine : `Version ${update} is ready. You're on ${version ?? "unknown"}.`}</p>
      {installing ? (
        <div class="row">
          <ProgressBar percent={percent} />
          <span data-install-percent="">{percent}%</span>
        </div>
      ) : (
        <div class="row">
          <button class="btn" onClick={() => u.setNotesOpen(true)}>
            What's New
          </button>
          <button class="btn primary" onClick={() => void u.install()}>
            Install Update
          </button>
        </div>
      )}
    </div>
  );
}
