// The notes window's recording: the notes of the current recording (read at opening), which
// recording they belong to as recordings start and stop, and starting and stopping from here (the
// stop writes the notes and the transcript to the stopped recording's files).
import { useEffect, useRef, useState } from "preact/hooks";
import { notesFileContent, notesFromFile } from "../../dashboard/detail/notes";
import { errorText, ipc } from "../../ipc/ipc";
import type { RecordingStatusValue } from "../../recording/context";
import type { NoteSaves } from "./useNoteSaves";

export function useNotesSession(rec: RecordingStatusValue, saves: NoteSaves) {
  const bus = ipc();
  const { saved, pendingRow, saveRow, flushRow, queueRow } = saves;
  const [notes, setNotes] = useState("");
  const [stopping, setStopping] = useState(false);
  const id = useRef<string | null>(null);
  const notesRef = useRef("");
  const starting = useRef(false);
  const devices = useRef({ mic: "", speaker: "" });

  const setText = (t: string) => {
    notesRef.current = t;
    setNotes(t);
  };
  useEffect(() => {
    void (async () => {
      try {
        const current = await bus.invoke("get_current_recording_id");
        if (current) {
          id.current = current;
          // The heading a save put above the notes carries the recording's title; nothing else is
          // left out, a heading the user typed first included. Unread, the notes open empty.
          const [text, row] = await Promise.all([
            bus.invoke("load_recording_notes_file", { recordingId: current }).catch(() => ""),
            bus.invoke("get_recording", { id: current }).catch(() => null),
          ]);
          setText(typeof text === "string" ? notesFromFile(text, row?.title) : "");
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
    // The row's copy of the notes still waiting goes out when the window closes, too.
    window.addEventListener("pagehide", flushRow);
    return () => {
      offs.forEach((f) => f());
      window.removeEventListener("pagehide", flushRow);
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
      // Unread, the id stays the one the notes had; the next start or event sets it.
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

  return { notes, stopping, onChange, start, stop };
}
