// Loads the recording shown when it changes and when it turns live: the stored row (duration,
// notes), the audio file, the notes file when the row has none, and the transcript. After the
// stop the stored transcript replaces the lines heard live, at once and again when the audio is
// ready (the stop writes the last lines). Answers that come back after another recording was
// opened are dropped.
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import type { Recording } from "../recording";
import { notesFromFile } from "./notes";
import { readRow } from "../rows";
import { parseTranscript, type Line } from "./transcript";

export interface DetailSinks {
  notesLoaded: (rid: string, text: string) => void;
  setDuration: (s: number) => void;
  setAudioPath: (p: string) => void;
  /** The stored lines; `live`: the recording runs, and its view may hold lines heard meanwhile. */
  setLines: (l: Line[], live: boolean) => void;
}

/** How long after a late result of a stopped recording its row is read again: the line is written
 * just after the page is told of it. */
const LATE_LINE_MS = 500;

/** Whether the recording's first load is still under way. */
export function useDetailLoad(
  recording: Recording,
  live: boolean,
  recRef: { current: Recording },
  shownId: { current: string },
  sinks: DetailSinks,
): boolean {
  const id = recording.id;
  const [loading, setLoading] = useState(!live);
  const prevLive = useRef(live);
  const prevId = useRef(id);

  useEffect(() => {
    shownId.current = id;
    void load(live);
  }, [id]);

  useEffect(() => {
    const was = prevLive.current;
    const sameRecording = prevId.current === id;
    prevLive.current = live;
    prevId.current = id;
    if (!was && live && sameRecording) void load(true);
    if (!was || live || !sameRecording) return;
    // The stop: the stored transcript now, and again when the audio is ready and after each late
    // result (the last audio's, which the stop writes after telling the page), until another
    // recording starts.
    const rid = id;
    void storedTranscript(rid);
    const bus = ipc();
    let again: ReturnType<typeof setTimeout> | undefined;
    const later = () => {
      clearTimeout(again);
      again = setTimeout(() => void storedTranscript(rid), LATE_LINE_MS);
    };
    const offs = [
      bus.listen("recording-audio-ready", (p) => p === rid && later()),
      bus.listen("transcript", later),
      bus.listen("recording-started", () => {
        offs.forEach((off) => off());
        clearTimeout(again);
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      clearTimeout(again);
    };
  }, [live, id]);

  const stillShown = (rid: string) => shownId.current === rid;

  /** The transcript as the row or the file holds it; empty when neither has one. */
  async function transcriptOf(rid: string, given: string | null | undefined): Promise<string> {
    return given || ((await ipc().invoke("load_recording_transcript_file", { recordingId: rid })) ?? "");
  }

  async function storedTranscript(rid: string) {
    try {
      const row = await readRow(rid);
      const text = await transcriptOf(rid, row?.transcript);
      // A recording that stored no line keeps what was shown.
      if (text.trim() && stillShown(rid)) sinks.setLines(parseTranscript(text), false);
    } catch (e) {
      console.error("[RecordingDetail] Failed to read the stored transcript:", e);
    }
  }

  async function load(isLive: boolean) {
    const rid = id;
    const given = recRef.current;
    if (!isLive) setLoading(true);
    // The title the notes file's heading carries, as the row holds it.
    let title = given.title;
    try {
      try {
        const row = await readRow(rid);
        if (row) title = row.title;
        if (row && stillShown(rid)) {
          if (!isLive && typeof row.duration === "number") sinks.setDuration(row.duration);
          if (typeof row.notes === "string") sinks.notesLoaded(rid, row.notes);
        }
      } catch {
        // the given copy stands
      }
      if (!isLive) {
        const p = await ipc().invoke("get_recording_audio_path", { recordingId: rid });
        if (!stillShown(rid)) return;
        if (p) sinks.setAudioPath(p);
        else console.warn("[RecordingDetail] No audio file for", rid);
      }
      if (!given.notes) {
        const file = notesFromFile(await ipc().invoke("load_recording_notes_file", { recordingId: rid }), title);
        if (file && stillShown(rid)) sinks.notesLoaded(rid, file);
      }
      const text = await transcriptOf(rid, given.transcript);
      if (stillShown(rid)) sinks.setLines(parseTranscript(text), isLive);
    } catch (e) {
      console.error("Failed to load recording:", e);
    } finally {
      if (stillShown(rid)) setLoading(false);
    }
  }

  return loading;
}
