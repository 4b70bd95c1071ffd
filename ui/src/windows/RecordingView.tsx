// The notes window: a Markdown editor bound to the current recording, with keys to start, pause,
// resume and stop. The saves, the recording and the keys are hooks in notes/.
import { useEffect, useState } from "preact/hooks";
import { useRecordingStatus } from "../recording/context";
import "../ui/views.css";
import { MarkdownEditor } from "./MarkdownEditor";
import { useNoteSaves } from "./notes/useNoteSaves";
import { useNotesSession } from "./notes/useNotesSession";
import { useRecorderKeys } from "./notes/useRecorderKeys";

const RECORDING_PLACEHOLDER = "# Your notes will appear here...\n\nStart speaking to see the transcript in the right panel →";
const IDLE_PLACEHOLDER = "# Start writing your note...\n\nMarkdown is supported - just type and see it formatted!";

export function RecordingView() {
  const rec = useRecordingStatus();
  const [height, setHeight] = useState(window.innerHeight);
  const saves = useNoteSaves();
  const { notes, stopping, onChange, start, stop } = useNotesSession(rec, saves);
  const inRecording = (rec.status === "recording" || rec.status === "paused") && !stopping;
  const paused = inRecording && rec.status === "paused";
  useRecorderKeys({ inRecording, paused, start, stop });

  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  return (
    <main class="page notes-page" data-page="RecordingView" data-view={inRecording ? (paused ? "paused" : "recording") : "idle"}>
      {Object.entries(saves.saveErrors).map(([what, why]) => (
        <p key={what} class="notes-save-error" role="alert">
          Failed to save {what}: {why}
        </p>
      ))}
      <MarkdownEditor value={notes} onChange={onChange} height={height - 64} placeholder={inRecording ? RECORDING_PLACEHOLDER : IDLE_PLACEHOLDER} />
    </main>
  );
}
