// Keeps the live transcript of a recording in its "transcript.srt": one line per result,
// "[Mic] text" or "[System] text", rewritten whole after every result. The service's greeting is
// not written. A recording the page takes up (at its start, or running when the page loaded again)
// begins with the lines its row holds so far, so a reloaded page writes the whole transcript.
//
// The page's transcript file gives every result to the recording that stopped until the next
// recording's id is known, also while the status reads idle again during that start (the stopped
// recording's late "recording-stopped", a status read that could not take the lock): the next
// recording's client connects only once its start is done. Then a result marked final goes to the
// recording that stopped: the service marks a recording's last results (and its greeting) final,
// and the client marks final every result it reads after its end of stream, which includes the
// answer to a window the service was still recognising at the stop. `save_recording_transcript_file`
// never drops a line the file holds: a text that lacks some is merged with the file in order (the
// transcript storage's subtitle form is replaced whole). The service's greeting goes to the page as
// an event and is a line of neither a live view, the row nor the file.
import { ipc } from "../ipc/ipc";
import type { Status } from "../recording/status-store";
import { takeUp } from "../recording/take-up";
import { isGreeting, type TranscriptionResult } from "../recording/transcription-result";

export type { TranscriptionResult } from "../recording/transcription-result";
export { takeUp } from "../recording/take-up";

export function transcriptLine(r: TranscriptionResult): string {
  return `[${r.source === "mic" ? "Mic" : "System"}] ${r.text}`;
}

export function renderTranscript(results: TranscriptionResult[]): string {
  return results.map(transcriptLine).join("\n");
}

function isResult(p: unknown): p is TranscriptionResult {
  return !!p && typeof p === "object" && typeof (p as TranscriptionResult).text === "string";
}

/**
 * The row's lines as the file writes them: the row labels a source other than mic and speaker
 * "Mixed", the file "System".
 */
export function rowLines(row: string | null | undefined): string[] {
  return (row ?? "")
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => (l.startsWith("[Mixed] ") ? "[System] " + l.slice(8) : l));
}


/** One recording's lines; until its row has been read, its results wait in `early`. */
interface Kept {
  id: string;
  lines: string[];
  seeded: boolean;
  early: string[];
}

/**
 * Results go to the running recording; while paused none are taken. After a stop the
 * transcription client still delivers its last results, and no event says when it is done, so
 * results keep going to the recording that just stopped until the next recording's id is known,
 * also while the status reads idle again during that start (the stopped recording's late
 * "recording-stopped", a status read that could not take the native lock): the next recording's
 * client connects only once its start is done, and its first result takes a window of its audio.
 * The client marks every result it reads after its end of stream final (besides the service's
 * greeting, no other result is): one that arrives while the next recording runs goes to the
 * recording that stopped.
 */
export class TranscriptFileWriter {
  /** The recording whose results are kept; its list stays until another recording is known. */
  private current: Kept | null = null;
  /** Whether a recording runs whose id is not known yet (a start under way). */
  private starting = false;
  /** The recording before `current`, which may still get its last (final) results. */
  private previous: Kept | null = null;
  /** Results that arrived while recording before any recording's id was known. */
  private pending: TranscriptionResult[] = [];
  private status: Status = "idle";
  private saving = false;
  private queued = new Map<string, string>();
  /** Callers of `idle()` waiting for the queue to drain. */
  private drained: Array<() => void> = [];
  /** Row reads still out (for `idle()`). */
  private reading = 0;

  /** The recording whose list is kept (for tests and the page). */
  get lines(): string[] {
    return this.current?.lines ?? [];
  }

  /** Follows the recording status and the id of the running recording. */
  follow(status: Status, recordingId: string | null): void {
    this.status = status;
    // A start whose id is not known yet: the results still go to the last recording. Its list
    // is kept: a start that fails (pressed while paused) comes back to the same recording.
    this.starting = status === "recording" && !recordingId;
    if (status !== "recording") {
      this.pending = [];
      return;
    }
    if (!recordingId) return;
    if (recordingId !== this.current?.id) {
      if (this.current) this.previous = this.current;
      this.current = { id: recordingId, lines: [], seeded: false, early: [] };
      this.seed(this.current);
    }
    for (const r of this.pending.splice(0)) this.add(this.current, r);
  }

  onTranscript(payload: unknown): void {
    if (this.status === "paused" || !isResult(payload) || isGreeting(payload)) return;
    if (this.status === "recording" && payload.is_final === true) {
      this.takeLastResult(payload);
      return;
    }
    if (!this.current) {
      if (this.status === "recording") this.pending.push(payload);
      return;
    }
    this.add(this.current, payload);
  }

  /** Reads the lines the recording's row holds so far; results meanwhile wait in `early`. */
  private seed(kept: Kept): void {
    this.reading++;
    const done = (row: string | null) => {
      kept.lines = takeUp(rowLines(row), kept.early);
      kept.early = [];
      kept.seeded = true;
      if (kept.lines.length) this.save(kept);
      this.reading--;
      this.pump();
    };
    ipc()
      .invoke("get_recording_transcript", { recordingId: kept.id })
      .then(
        (row) => done(typeof row === "string" ? row : null),
        (e) => {
          console.error("[App] Failed to read the recording's transcript:", e);
          done(null);
        },
      );
  }

  private add(kept: Kept, r: TranscriptionResult): void {
    if (!kept.seeded) {
      kept.early.push(transcriptLine(r));
      return;
    }
    kept.lines.push(transcriptLine(r));
    this.save(kept);
  }

  /**
   * A stopped recording's last result while the next one starts or runs: kept for the stopped one,
   * never for the running one. A page loaded after that stop does not know the stopped recording
   * and leaves its file as it is (the client adds the line to that recording's row).
   */
  private takeLastResult(r: TranscriptionResult): void {
    // A start whose id is not known yet: `current` is still the recording that stopped.
    const stopped = this.starting ? this.current : this.previous;
    if (stopped) this.add(stopped, r);
  }

  private save(kept: Kept): void {
    this.queued.set(kept.id, kept.lines.join("\n"));
    this.pump();
  }

  /**
   * One write at a time, the newest text of each recording last: overlapping writes of the same
   * file could land out of order and leave an older text behind.
   */
  private pump(): void {
    if (this.saving) return;
    const next = this.queued.entries().next();
    if (next.done) {
      if (this.reading) return;
      for (const resolve of this.drained.splice(0)) resolve();
      return;
    }
    const [recordingId, transcript] = next.value;
    this.queued.delete(recordingId);
    this.saving = true;
    ipc()
      .invoke("save_recording_transcript_file", { recordingId, transcript })
      .catch((e) => console.error("[App] Failed to save transcript:", e))
      .finally(() => {
        this.saving = false;
        this.pump();
      });
  }

  /** Resolves once every row read and queued write has been answered. */
  idle(): Promise<void> {
    if (!this.saving && !this.queued.size && !this.reading) return Promise.resolve();
    return new Promise((resolve) => this.drained.push(resolve));
  }
}
