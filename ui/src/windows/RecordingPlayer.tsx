// One recording in the Recent Recordings window: playback with skips and volume, the transcript,
// notes edited with Save and Cancel, rename, upload and showing the file. The state and effects
// live in the use* hooks of player/, the heading, the audio bar and the panes in views there.
import { cloudWebBase } from "../build-config";
import type { Recording } from "../dashboard/recording";
import { ipc } from "../ipc/ipc";
import { getFlag, Keys } from "../storage";
import { AudioBar } from "./player/AudioBar";
import { PlayerHeader } from "./player/PlayerHeader";
import { PlayerPanes } from "./player/PlayerPanes";
import { useAudioControls } from "./player/useAudioControls";
import { usePlayerEdits } from "./player/usePlayerEdits";
import { usePlayerRecording } from "./player/usePlayerRecording";
import { usePlayerUpload } from "./player/usePlayerUpload";

export function RecordingPlayer({ recording: r, onClose }: { recording: Recording; onClose: () => void }) {
  const bus = ipc();
  const rec = usePlayerRecording(r);
  const controls = useAudioControls(rec.url, rec.duration, rec.setError);
  const edits = usePlayerEdits(r, rec);
  const { upload, callId, doUpload } = usePlayerUpload(r);
  const { loading, error, setError } = rec;

  if (loading)
    return (
      <div class="player-screen">
        <span class="spinner" /> Loading recording...
      </div>
    );
  if (error)
    return (
      <div class="player-screen error-panel" data-error="">
        <div class="row-between">
          <h3>Error</h3>
          <button aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <p>{error}</p>
      </div>
    );
  return (
    <div class="player-screen" data-player-for={r.id}>
      <PlayerHeader r={r} duration={rec.duration} edits={edits} onClose={onClose} />
      <AudioBar c={controls} rec={rec} />
      <div class="row">
        {callId ? (
          <button
            class="btn"
            title="Open in Ostrel"
            onClick={() => void bus.invoke("open_url", { url: `${cloudWebBase(getFlag(Keys.useStaging))}/calls/${encodeURIComponent(callId)}` }).catch((e) => console.error("Failed to open the call:", e))}
          >
            Open in Ostrel
          </button>
        ) : (
          <button class="btn" title="Upload to Ostrel" disabled={upload.busy} onClick={() => void doUpload()}>
            {upload.stage === "checking" ? "Checking sign-in..." : upload.stage === "converting" ? "Converting..." : upload.stage === "uploading" ? `Uploading ${Math.round(upload.progress)}%` : "Upload"}
          </button>
        )}
        <button
          class="btn"
          title="Show in the file manager"
          onClick={() => void bus.invoke("audio_open", { sessionId: r.id }).catch(() => setError("Failed to open file location"))}
        >
          Show File
        </button>
      </div>
      <PlayerPanes rec={rec} edits={edits} />
    </div>
  );
}
