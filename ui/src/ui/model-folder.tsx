// What a failed model download tells the user: the reason, and the folder the program reads model
// files from, so that a file fetched elsewhere can be put there by hand.

/** The speech-model folder and the language-model folder inside it, as the program finds them. */
export const MODEL_FOLDERS = {
  speech: "$XDG_DATA_HOME/com.ostrel.recorder/models (by default ~/.local/share/com.ostrel.recorder/models)",
  llm: "$XDG_DATA_HOME/com.ostrel.recorder/models/llm (by default ~/.local/share/com.ostrel.recorder/models/llm)",
} as const;

export function DownloadFailure({ reason, kind }: { reason: string | null; kind: keyof typeof MODEL_FOLDERS }) {
  if (!reason) return null;
  return (
    <div class="download-failure" role="alert" data-download-error={kind}>
      <p class="error-text">Download failed: {reason}</p>
      <p class="hint">
        Model files are read from {MODEL_FOLDERS[kind]}; a file copied there by hand is found on the next check.
      </p>
    </div>
  );
}
