// What the page believes the native recording session is doing, and the start and stop requests
// of one window. One store per window; the Preact provider wraps it.
import type { EventName, RecordingStatus } from "../ipc/commands";
import { errorText, ipc, type Unlisten } from "../ipc/ipc";
import { track } from "../analytics";
import { getFlag, getItem, Keys } from "../storage";

export type Status = "idle" | "recording" | "paused";

export type RecordingStatusDto = RecordingStatus;

export interface StartOptions {
  micDeviceId?: string;
  speakerDeviceId?: string;
  micMuted?: boolean;
  speakerMuted?: boolean;
}

export interface Snapshot {
  status: Status;
  busy: boolean;
  micMuted: boolean;
  speakerMuted: boolean;
  /** The recording the native side reported started (start's answer, the session's event, a status read). */
  recordingId: string | null;
}

export function mapStatus(s: RecordingStatusDto | null | undefined): Status {
  if (!s || !s.is_recording) return "idle";
  return s.is_paused ? "paused" : "recording";
}

export const PERMISSION_ALERT =
  "⚠️ Permission Error\n\n" +
  "Please grant access to the microphone and the system audio.\n\n" +
  "Check that the sound server (PulseAudio or PipeWire) is running and that a microphone and an output with a monitor source are available: pactl list sources short";

export const AUDIO_DEVICE_ALERT =
  "⚠️ Audio Device Error\n\n" +
  "Failed to access audio devices. Please check:\n\n" +
  "• Microphone is connected\n" +
  "• System audio permissions are granted\n" +
  "• Audio devices are not in use by another app";

/** The alert shown for a failed start with failure text `f` (case-sensitive substring tests). */
export function startFailureAlert(f: string): string {
  if (f.includes("permission") || f.includes("access") || f.includes("denied")) return PERMISSION_ALERT;
  if (f.includes("device") || f.includes("audio")) return AUDIO_DEVICE_ALERT;
  return "Failed to start recording: " + f;
}

interface Waiter {
  value: Status;
  resolve: () => void;
}

export interface StoreOptions {
  /** Whether this window answers "auto-start-recording" and "auto-stop-recording". */
  answerAutoEvents: boolean;
  pollMs?: number;
  startWaitMs?: number;
  alert?: (text: string) => void;
}

const STATUS_EVENTS: Array<[EventName, Status]> = [
  ["recording-started", "recording"],
  ["started", "recording"],
  ["recording-resumed", "recording"],
  ["resumed", "recording"],
  ["recording-paused", "paused"],
  ["paused", "paused"],
  ["recording-stopped", "idle"],
  ["session-stopped", "idle"],
  ["stopped", "idle"],
];

export class RecordingStatusStore {
  private state: Snapshot = { status: "idle", busy: false, micMuted: false, speakerMuted: false, recordingId: null };
  private waiters: Waiter[] = [];
  private subscribers = new Set<() => void>();
  private readonly opts: Required<StoreOptions>;
  /**
   * Counts the changes of status and recording id. A status read answered after a change it did
   * not see describes the time before it (a read sent just before a stop can answer after the next
   * start, with the stopped recording's id) and is dropped; the next read is current.
   */
  private changes = 0;

  constructor(opts: StoreOptions) {
    this.opts = {
      pollMs: 1000,
      startWaitMs: 4000,
      alert: (t) => globalThis.alert(t),
      ...opts,
    };
  }

  get snapshot(): Snapshot {
    return this.state;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private update(patch: Partial<Snapshot>): void {
    const next = { ...this.state, ...patch };
    // Leaving a recording forgets its id, so the next one never inherits it.
    if (next.status === "idle" && patch.status !== undefined) next.recordingId = patch.recordingId ?? null;
    const changed = (Object.keys(next) as Array<keyof Snapshot>).some((k) => next[k] !== this.state[k]);
    if (!changed) return;
    if (next.status !== this.state.status || next.recordingId !== this.state.recordingId) this.changes++;
    this.state = next;
    for (const fn of [...this.subscribers]) fn();
  }

  /** Passes a status to the waiters; every waiter for that value completes and goes. */
  private pass(value: Status): void {
    const done = this.waiters.filter((w) => w.value === value);
    this.waiters = this.waiters.filter((w) => w.value !== value);
    for (const w of done) w.resolve();
  }

  private setAndPass(value: Status): void {
    this.update({ status: value });
    this.pass(value);
  }

  /** Completes when `value` is passed to the waiters; fails after `limitMs`. Registered at once. */
  waitFor(value: Status, limitMs: number): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const w: Waiter = {
        value,
        resolve: () => {
          clearTimeout(timer);
          resolve();
        },
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error("Timeout waiting for status: " + value));
      }, limitMs);
      this.waiters.push(w);
    });
  }

  /** Reads the native status; `apply` gets it unless the status or id changed meanwhile. */
  private read(apply: (s: RecordingStatusDto) => void): Promise<void> {
    const seen = this.changes;
    return ipc()
      .invoke("get_recording_status")
      .then((s) => {
        if (seen === this.changes) apply(s);
      });
  }

  private applyRead(s: RecordingStatusDto, passAlways: boolean): void {
    const mapped = mapStatus(s);
    if (mapped !== "idle" && typeof s.session_id === "string" && s.session_id && !this.state.recordingId) {
      this.update({ recordingId: s.session_id });
    }
    if (passAlways || mapped !== this.state.status) this.setAndPass(mapped);
  }

  /** Subscribes to the events, reads the mute flags, starts the poll and meeting detection. */
  mount(): () => void {
    const bus = ipc();
    const offs: Unlisten[] = [];
    for (const [event, value] of STATUS_EVENTS) {
      offs.push(
        bus.listen(event, (payload) => {
          if (event === "recording-started" && typeof payload === "string" && payload) {
            this.update({ status: "recording", recordingId: payload });
          }
          this.setAndPass(value);
        }),
      );
    }
    offs.push(
      bus.listen("force-status-update", () => {
        this.read((s) => this.applyRead(s, true)).catch(() => {}); // the next poll reads again
      }),
    );
    const muted = (payload: unknown) =>
      payload && typeof payload === "object" && typeof (payload as { muted?: unknown }).muted === "boolean"
        ? (payload as { muted: boolean }).muted
        : null;
    offs.push(
      bus.listen("mic-muted-changed", (p) => {
        const m = muted(p);
        if (m !== null) this.update({ micMuted: m });
      }),
      bus.listen("speaker-muted-changed", (p) => {
        const m = muted(p);
        if (m !== null) this.update({ speakerMuted: m });
      }),
      bus.listen("meeting-detected", (p) => {
        if (p !== null && p !== undefined) track("meeting_detected");
      }),
    );
    if (this.opts.answerAutoEvents) {
      offs.push(
        bus.listen("auto-start-recording", () => {
          if (this.state.status === "idle" && !this.state.busy) {
            track("auto_recording_started");
            this.start().catch(() => {}); // start alerts its own failure
          }
        }),
        bus.listen("auto-stop-recording", () => {
          if (this.state.status === "recording" && !this.state.busy) {
            track("auto_recording_stopped");
            void this.stop();
          }
        }),
      );
    }

    let alive = true;
    bus
      .invoke("get_mic_muted")
      .then((m) => alive && typeof m === "boolean" && this.update({ micMuted: m }))
      .catch(() => console.error("[RecordingStatus] Failed to fetch initial mic mute state"));
    bus
      .invoke("get_speaker_muted")
      .then((m) => alive && typeof m === "boolean" && this.update({ speakerMuted: m }))
      .catch(() => console.error("[RecordingStatus] Failed to fetch initial speaker mute state"));

    let polling = false;
    const poll = setInterval(() => {
      if (polling) return; // a read still waiting for the native lock: skip this tick
      polling = true;
      this.read((s) => alive && this.applyRead(s, false))
        .catch(() => {}) // a failed read: the next tick reads again
        .finally(() => (polling = false));
    }, this.opts.pollMs);

    const stopDetection = () =>
      bus
        .invoke("stop_meeting_detection")
        .catch((e) => console.error("[RecordingStatus] Failed to stop meeting detection:", e));
    let detectionStarted = false;
    let tornDown = false;
    bus
      .invoke("start_meeting_detection")
      .then(() => {
        detectionStarted = true;
        // Torn down while the start was on its way: undo it now.
        if (tornDown) void stopDetection();
      })
      .catch((e) => console.error("[RecordingStatus] Failed to start meeting detection:", e));

    return () => {
      alive = false;
      tornDown = true;
      for (const off of offs) off();
      clearInterval(poll);
      if (detectionStarted) void stopDetection();
    };
  }

  async start(options: StartOptions = {}): Promise<void> {
    if (this.state.busy && this.state.status !== "idle") return;
    const bus = ipc();
    const micMuted = options.micMuted ?? this.state.micMuted;
    const speakerMuted = options.speakerMuted ?? this.state.speakerMuted;
    const micDeviceId = options.micDeviceId ?? getItem(Keys.preferredMicDevice) ?? null;
    const speakerDeviceId = options.speakerDeviceId ?? getItem(Keys.preferredSpeakerDevice) ?? null;
    this.update({ busy: true, micMuted, speakerMuted, status: "recording", recordingId: null });
    try {
      const waiter = this.waitFor("recording", this.opts.startWaitMs);
      waiter.catch(() => {}); // observed below once the command has answered
      try {
        const id = await bus.invoke("start_recording", { micDeviceId, speakerDeviceId, micMuted, speakerMuted });
        if (typeof id === "string" && id) this.update({ recordingId: id });
        await waiter;
        track("recording_started", { mic_muted: micMuted, speaker_muted: speakerMuted });
        const s = await bus.invoke("get_recording_status");
        if (!s || s.is_recording !== true) throw new Error("Backend did not enter recording state");
      } catch (e) {
        this.opts.alert(startFailureAlert(errorText(e)));
        this.update({ status: "idle" });
        throw e;
      }
      if (getFlag(Keys.autoOpenNotes)) {
        try {
          const id = this.state.recordingId ?? (await bus.invoke("get_current_recording_id"));
          if (id) {
            await bus.invoke("open_dashboard_window");
            await bus.emit("select-recording", { id });
          }
        } catch {
          // opening the notes is a convenience; the recording runs regardless
        }
      }
    } finally {
      this.update({ busy: false });
    }
  }

  async stop(): Promise<void> {
    this.update({ busy: true });
    // The page shows idle at once; a refused stop is logged, and the status poll shows what runs.
    ipc()
      .invoke("stop_recording")
      .catch((e) => console.error("[RecordingStatus] Failed to stop recording:", e));
    track("recording_stopped");
    this.update({ status: "idle", busy: false });
  }
}
