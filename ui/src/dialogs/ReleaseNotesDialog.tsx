// The release-notes dialog: a version that can be installed, or what the update just brought.
import { useEffect, useState } from "preact/hooks";
import { Markdown } from "../markdown";
import { fetchReleaseNotes } from "./release-notes";
import { Modal, Spinner } from "./Modal";

export type ReleaseNotesMode = "update-available" | "post-update";

export interface ReleaseNotesProps {
  open: boolean;
  onClose: () => void;
  version: string;
  currentVersion?: string;
  mode: ReleaseNotesMode;
  onInstall?: () => void;
  installing?: boolean;
}

export function ReleaseNotesDialog(p: ReleaseNotesProps) {
  const [notes, setNotes] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  useEffect(() => {
    if (!p.open || !p.version) return;
    let live = true;
    setLoading(true);
    void fetchReleaseNotes(p.version).then((n) => {
      if (!live) return;
      setNotes(n);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [p.open, p.version]);
  if (!p.open) return null;
  const available = p.mode === "update-available";
  return (
    <Modal onClose={p.onClose} class="release-notes" label="Release notes">
      <header class="modal-header">
        <span class="icon-sparkle" aria-hidden="true">✦</span>
        <div>
          <h2>{available ? `Update Available: v${p.version}` : `Updated to v${p.version}`}</h2>
          <p class="muted">{available ? `You're currently on v${p.currentVersion ?? ""}` : "Here's what's new in this version"}</p>
        </div>
        <button class="modal-close" aria-label="Close" onClick={p.onClose}>×</button>
      </header>
      <div class="release-notes-body">
        {loading ? (
          <Spinner />
        ) : notes ? (
          <Markdown text={notes} class="release-notes-text" />
        ) : (
          <div class="release-notes-missing">
            <p>Release notes not available.</p>
            <p class="muted">Check the changelog for details about this version.</p>
          </div>
        )}
      </div>
      <footer class="modal-footer">
        {available ? (
          <>
            <button class="btn" onClick={p.onClose}>Later</button>
            <button class="btn btn-primary" disabled={p.installing} onClick={() => p.onInstall?.()}>
              {p.installing ? (
                <>
                  <Spinner /> Installing...
                </>
              ) : (
                "Update Now"
              )}
            </button>
          </>
        ) : (
          <button class="btn btn-primary" onClick={p.onClose}>Got it</button>
        )}
      </footer>
    </Modal>
  );
}
