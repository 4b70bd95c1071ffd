// The notes window: a Markdown editor bound to the current recording, with keys to start, pause,
// resume and stop.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, ipc } from "../ipc/ipc";
import { useRecordingStatus } from "../recording/context";
import "../ui/views.css";
import { MarkdownEditor } from "./MarkdownEditor";
import { notesFileContent, notesFromFile } from "../dashboard/detail/notes";

interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
  device_type: string;
}

const RECORDING_PLACEHOLDER = "# Your notes will appear here...\n\nStart speaking to see the transcript in the right panel →";
const IDLE_PLACEHOLDER = "# Start writing your note...\n\nMarkdown is supported - just type and see it formatted!";

// The row's copy of the notes (which search reads) is written this long after the last change.
const ROW_SAVE_DELAY_MS = 1000;

const isEditable = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable);

export function RecordingView() {
  const bus = ipc();
  const rec = useRecordingStatus();
  const [notes, setNotes] = useState("");
  const [stopping, setStopping] = useState(false);
  const [height, setHeight] = useState(window.innerHeight);
  // The last save that failed, shown until a later save of the same kind succeeds, so typed notes
  // never go unsaved without a word.
  const [saveErrors, setSaveErrors] = useState<Record<string, string>>({});
  const id = useRef<string | null>(null);
  const notesRef = useRef("");
  const starting = useRef(false);
  const devices = useRef({ mic: "", speaker: "" });
  const inRecording = (rec.status === "recording" || rec.status === "paused") && !stopping;
  const paused = inRecording && rec.status === "paused";

  const saved = <T,>(what: string, op: Promise<T>) =>
    op.then(
      (v) => {
        setSaveErrors((m) => (what in m ? (({ [what]: _, ...rest }) => rest)(m) : m));
        return v;
      },
      (e) => {
        console.error(`[UI] Failed to save ${what}:`, e);
        setSaveErrors((m) => ({ ...m, [what]: errorText(e) }));
        return undefined;
      },
    );
  const setText = (t: string) => {
    notesRef.current = t;
    setNotes(t);
  };
  // Notes go to the recording's row as well as to notes.md; only the notes column is written, so
  // the transcript lines and the stop's fields written meanwhile stay.
  const pendingRow = useRef<{ rid: string; text: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const saveRow = (rid: string, text: string) =>
    saved("the notes to the recording", bus.invoke("update_recording_notes", { id: rid, notes: text }));
  const flushRow = () => {
    const p = pendingRow.current;
    if (!p) return;
    clearTimeout(p.timer);
    pendingRow.current = null;
    void saveRow(p.rid, p.text);
  };
  const queueRow = (rid: string, text: string) => {
    const p = pendingRow.current;
    if (p && p.rid !== rid) flushRow();
    else if (p) clearTimeout(p.timer);
    pendingRow.current = { rid, text, timer: setTimeout(flushRow, ROW_SAVE_DELAY_MS) };
  };
  useEffect(() => {
    void (async () => {
      try {
        const current = await bus.invoke("get_current_recording_id");
        if (current) {
          id.current = current;
          const text = await bus.invoke("load_recording_notes_file", { recordingId: current }).catch(() => "");
          setText(typeof text === "string" ? notesFromFile(text) : "");
        }
      } catch {
        // no id: the editor stays empty
      }
    })();
    bus.invoke("list_audio_devices").then(
      (list) => {
        const l = Array.isArray(list) ? list : [];
        devices.current = {
          mic: l.find((d) => d.device_type === "Input" && d.is_default)?.id ?? "",
          speaker: (l.find((d) => d.device_type === "Loopback") ?? l.find((d) => d.name.includes("System Audio")))?.id ?? "",
        };
      },
      (e) => console.error("Failed to load audio devices:", e),
    );
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    const offs = [
      bus.listen("recording-started", (p) => {
        if (typeof p === "string") id.current = p;
      }),
      bus.listen("recording-stopped", (p) => {
        if (typeof p === "string" && p) id.current = p;
      }),
      bus.listen("session-stopped", (p) => {
        id.current = typeof p === "string" ? p : null;
      }),
    ];
    return () => {
      window.removeEventListener("resize", onResize);
      offs.forEach((f) => f());
      flushRow();
    };
  }, []);

  const onChange = (text: string) => {
    setText(text);
    const rid = id.current;
    if (!rid) return;
    void saved("notes.md", bus.invoke("save_recording_notes_file", { recordingId: rid, content: text }));
    queueRow(rid, text);
  };
  const start = async () => {
    if (starting.current) return;
    const status = await bus.invoke("get_recording_status").catch((e) => {
      console.error("Failed to read the recording status:", e);
      return null;
    });
    if (status?.is_recording === true) return;
    starting.current = true;
    try {
      const snap = rec.current();
      await rec.start({
        ...(devices.current.mic ? { micDeviceId: devices.current.mic } : {}),
        ...(devices.current.speaker ? { speakerDeviceId: devices.current.speaker } : {}),
        micMuted: snap.micMuted,
        speakerMuted: snap.speakerMuted,
      });
      const current = await bus.invoke("get_current_recording_id").catch(() => null);
      if (current) id.current = current;
      setText("");
    } catch (e) {
      alert("Failed to start recording: " + errorText(e));
    } finally {
      starting.current = false;
    }
  };
  const stop = async () => {
    const text = notesRef.current;
    const taken = id.current;
    setStopping(true);
    setText("");
    try {
      await bus.invoke("stop_recording");
      void rec.stop();
      const rid = taken ?? id.current;
      if (pendingRow.current?.rid === rid) {
        clearTimeout(pendingRow.current.timer);
        pendingRow.current = null;
      } else flushRow();
      if (rid) {
        await saveRow(rid, text);
        try {
          const row = await bus.invoke("get_recording", { id: rid });
          if (row) {
            await saved("notes.md", bus.invoke("save_recording_notes_file", { recordingId: rid, content: notesFileContent(row.title ?? "", text) }));
            if (row.transcript)
              await saved("the transcript file", bus.invoke("save_recording_transcript_file", { recordingId: rid, transcript: row.transcript }));
          }
        } catch (e) {
          console.error("[UI] Failed to update recording with notes:", e);
        }
      }
    } catch (e) {
      console.error("Failed to stop recording:", e);
    } finally {
      setStopping(false);
      id.current = null;
    }
  };
  const latest = useRef({ inRecording, paused, start, stop });
  latest.current = { inRecording, paused, start, stop };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isEditable(e.target)) return;
      const s = latest.current;
      if (e.key === "Escape" && s.inRecording) return void s.stop();
      if (e.metaKey || e.ctrlKey || e.altKey) return;
      const k = e.key.toLowerCase();
      if (k === "r" && !s.inRecording) void s.start();
      else if (k === "p" && s.inRecording)
        void bus
          .invoke(s.paused ? "resume_recording" : "pause_recording")
          .catch((err) => console.error(s.paused ? "Failed to resume recording:" : "Failed to pause recording:", err));
      else if (k === "s" && s.inRecording) void s.stop();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <main class="page notes-page" data-page="RecordingView" data-view={inRecording ? (paused ? "paused" : "recording") : "idle"}>
      {Object.entries(saveErrors).map(([what, why]) => (
        <p key={what} class="notes-save-error" role="alert">
          Failed to save {what}: {why}
        </p>
      ))}
      <MarkdownEditor value={notes} onChange={onChange} height={height - 64} placeholder={inRecording ? RECORDING_PLACEHOLDER : IDLE_PLACEHOLDER} />
    </main>
  );
}
