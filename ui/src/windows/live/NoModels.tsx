// The live-transcript window without a speech model: the way to the settings' downloads.
import { ipc } from "../../ipc/ipc";

export function NoModels() {
  const bus = ipc();
  return (
    <main class="page page-scroll" data-page="SimpleTranscript">
      <div class="no-models">
        <div class="big-icon">⚠️</div>
        <h2>No AI Models Installed</h2>
        <p>You need to download a Whisper model to enable transcription.</p>
        <button
          class="btn"
          style={{ background: "#2563eb", color: "#fff" }}
          onClick={() =>
            void bus.invoke("open_dashboard_window").then(
              () => setTimeout(() => void bus.emit("open-settings-modal", { tab: "ai" }).catch((e) => console.error("Failed to open settings:", e)), 100),
              (e) => console.error("Failed to open the dashboard:", e),
            )
          }
        >
          Download Models in Settings
        </button>
      </div>
    </main>
  );
}
