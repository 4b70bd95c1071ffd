// Keeps the live transcript of a recording in its "transcript.srt": one line per result,
// "[Mic] text" or "[System] text", rewritten whole after every result. The service's greeting is
// not written.
import { ipc } from "../ipc/ipc";
import type { Status } from "../recording/status-store";

export interface TranscriptionResult {
  text: string;
  timestamp: number;
  source: string;
  is_final: boolean;
}

export function transcriptLine(r: TranscriptionResult): string {
  return `[${r.source === "mic" ? "Mic" : "System"}] ${r.text}`;
}

export function renderTranscript(results: TranscriptionResult[]): string {
  return results.map(transcriptLine).join("\n");
}

function isResult(p: unknown): p is TranscriptionResult {
  return !!p && typeof p === "object" && typeof (p as TranscriptionResult).text === "string";
}

/** The service's hello on each connection: shown live, but it is not speech. */
const GREETING = "Transcription server connected";

function isGreeting(r: TranscriptionResult): boolean {
  return r.source === "system" && r.text === GREETING;
}

/**
 * Results go to the running recording; while paused none are taken. After a stop the
 * transcription client still delivers its last results, and no event says when it is done, so
 * results keep going to the recording that just stopped until the next recording starts. Those
 * last results are the only ones the service marks final (besides its greeting): one that arrives
 * while the next recording starts or runs goes to the recording that stopped.
 */
export class TranscriptFileWriter {
  /** The recording whose results are kept; its list stays until another recording is known. */
  private recordingId: string | null = null;
  /** Whether results go to that recording (not while a new start has no id yet). */
  private taking = false;
  private results: TranscriptionResult[] = [];
  /** The recording before `recordingId`, which may still get its last (final) results. */
  private previous: { id: string; results: TranscriptionResult[] } | null = null;
  /** Results that arrived while recording before the recording's id was known. */
  private pending: TranscriptionResult[] = [];
  private status: Status = "idle";
  private saving = false;
  private queued = new Map<string, string>();
  /** Callers of `idle()` waiting for the queue to drain. */
  private drained: Array<() => void> = [];

  /** The recording whose list is kept (for tests and the page). */
  get lines(): string[] {
    return this.results.map(transcriptLine);
  }

  /** Follows the recording status and the id of the running recording. */
  follow(status: Status, recordingId: string | null): void {
    const wasRecording = this.status === "recording";
    this.status = status;
    if (status !== "recording") {
      this.pending = [];
      return;
    }
    if (!recordingId) {
      // A new recording whose id is not known yet: the stopped one takes no more results. Its
      // list is kept: a start that fails (pressed while paused) comes back to the same recording.
      if (!wasRecording) this.taking = false;
      return;
    }
    this.taking = true;
    if (recordingId !== this.recordingId) {
      if (this.recordingId) this.previous = { id: this.recordingId, results: this.results };
      this.recordingId = recordingId;
      this.results = [];
    }
    if (this.pending.length) {
      this.results.push(...this.pending);
      this.pending = [];
      this.save(this.recordingId, this.results);
    }
  }

  onTranscript(payload: unknown): void {
    if (this.status === "paused" || !isResult(payload) || isGreeting(payload)) return;
    if (this.status === "recording" && payload.is_final === true && this.takeLastResult(payload)) return;
    if (this.status === "recording" && (!this.taking || this.pending.length)) {
      this.pending.push(payload);
      return;
    }
    if (!this.recordingId || !this.taking) return;
    this.results.push(payload);
    this.save(this.recordingId, this.results);
  }

  /** A stopped recording's last result while the next one starts or runs: kept for the stopped one. */
  private takeLastResult(r: TranscriptionResult): boolean {
    // A start whose id is not known yet: `recordingId` is still the recording that stopped.
    const stopped = this.taking ? this.previous : this.recordingId ? { id: this.recordingId, results: this.results } : null;
    if (!stopped) return false;
    stopped.results.push(r);
    this.save(stopped.id, stopped.results);
    return true;
  }

  /**
   * One write at a time, the newest text of each recording last: overlapping writes of the same
   * file could land out of order and leave an older text behind.
   */
  private save(recordingId: string, results: TranscriptionResult[]): void {
    this.queued.set(recordingId, renderTranscript(results));
    this.pump();
  }

  private pump(): void {
    if (this.saving) return;
    const next = this.queued.entries().next();
    if (next.done) {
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

  /** Resolves once every queued write has been answered. */
  idle(): Promise<void> {
    if (!this.saving && !this.queued.size) return Promise.resolve();
    return new Promise((resolve) => this.drained.push(resolve));
  }
}
