// What the Recent Recordings player shows of one recording: the stored row's duration and notes,
// the audio file (found again when the audio is said to be ready), the transcript and the notes
// from their files when the row has none, and the load's error.
import { useEffect, useState } from "preact/hooks";
import type { Recording } from "../../dashboard/recording";
import { notesFromFile } from "../../dashboard/detail/notes";
import { ipc } from "../../ipc/ipc";
import { mediaUrl } from "../../ipc/shell";
import { fileLines, rowLines, type Line } from "../recordings-logic";

export interface PlayerRecording {
  loading: boolean;
  error: string | null;
  setError: (e: string | null) => void;
  url: string | null;
  duration: number;
  setDuration: (s: number) => void;
  transcript: string;
  lines: Line[];
  notes: string;
  setNotes: (n: string) => void;
  edited: string;
  setEdited: (n: string) => void;
}

export function usePlayerRecording(r: Recording): PlayerRecording {
  const bus = ipc();
  const [duration, setDuration] = useState(typeof r.duration === "number" ? r.duration : 0);
  const [url, setUrl] = useState<string | null>(null);
  const [transcript, setTranscript] = useState(r.transcript ?? "");
  const [lines, setLines] = useState<Line[]>(r.transcript ? rowLines(r.transcript) : []);
  const [notes, setNotes] = useState(r.notes ?? "");
  const [edited, setEdited] = useState(r.notes ?? "");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    // Notes read from the file are not replaced by the row's empty notes, whichever answer comes
    // first.
    let fromFile = false;
    void (async () => {
      setLoading(true);
      setError(null);
      try {
        // Unread, the given copy's length and notes (or the notes file's) stand.
        const row = await bus.invoke("get_recording", { id: r.id }).catch(() => null);
        if (row && typeof row.duration === "number") setDuration(row.duration);
        if (row && typeof row.notes === "string" && (row.notes || !fromFile)) {
          setNotes(row.notes);
          setEdited(row.notes);
        }
        const path = await bus.invoke("get_recording_audio_path", { recordingId: r.id });
        if (!live) return;
        if (path) setUrl(mediaUrl(path));
        else setError("No audio file found for this recording");
        if (!r.transcript) {
          const t = await bus.invoke("get_recording_transcript", { recordingId: r.id });
          if (t) {
            setTranscript(t);
            setLines([{ text: t, timestamp: Date.now(), source: "mixed" }]);
          }
        }
      } catch {
        if (live) setError("Failed to load recording");
      } finally {
        if (live) setLoading(false);
      }
    })();
    if (!r.notes)
      bus.invoke("load_recording_notes_file", { recordingId: r.id }).then(
        (t) => {
          if (live && t) {
            fromFile = true;
            setNotes(notesFromFile(t, r.title));
            setEdited(notesFromFile(t, r.title));
          }
        },
        () => {},
      );
    if (!r.transcript)
      bus.invoke("load_recording_transcript_file", { recordingId: r.id }).then(
        (t) => {
          if (live && t) {
            setTranscript(t);
            setLines(fileLines(t));
          }
        },
        () => {},
      );
    const off = bus.listen("recording-audio-ready", (p) => {
      if (p === r.id)
        bus.invoke("get_recording_audio_path", { recordingId: r.id }).then((path) => path && setUrl(mediaUrl(path)), () => {});
    });
    return () => {
      live = false;
      off();
    };
  }, [r.id, r.transcript]);

  return { loading, error, setError, url, duration, setDuration, transcript, lines, notes, setNotes, edited, setEdited };
}
