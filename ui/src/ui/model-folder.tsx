// What a failed model download tells the user: the reason, and the folder the program reads model
// files from, so that a file fetched elsewhere can be put there by hand.
import { useEffect, useRef } from "preact/hooks";

/** The speech-model folder and the language-model folder inside it, as the program finds them. */
export const MODEL_FOLDERS = {
  speech: "$XDG_DATA_HOME/com.ostrel.recorder/models (by default ~/.local/share/com.ostrel.recorder/models)",
  llm: "$XDG_DATA_HOME/com.ostrel.recorder/models/llm (by default ~/.local/share/com.ostrel.recorder/models/llm)",
} as const;

/**
 * A failed download: its reason, where model files are read from, and "Check again", which looks
 * in that folder for a file copied there by hand (so does coming back to the window).
 */
export function DownloadFailure({ reason, kind, onCheck }: { reason: string | null; kind: keyof typeof MODEL_FOLDERS; onCheck: () => void }) {
  if (!reason) return null;
  return (
    <div class="download-failure" role="alert" data-download-error={kind}>
      <p class="error-text">Download failed: {reason}</p>
      <p class="hint">
        Model files are read from {MODEL_FOLDERS[kind]}; a file copied there by hand is found when you come back to this
        window or press Check again.
      </p>
      <button class="btn small" onClick={onCheck}>
        Check again
      </button>
    </div>
  );
}

/** Runs `check` whenever the window gets the focus back (the user may have copied a model file meanwhile). */
export function useOnWindowFocus(check: () => void): void {
  const latest = useRef(check);
  latest.current = check;
  useEffect(() => {
    const onFocus = () => latest.current();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
}
