import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import {
  AUDIO_DEVICE_ALERT,
  mapStatus,
  PERMISSION_ALERT,
  RecordingStatusStore,
  startFailureAlert,
} from "../../src/recording/status-store";
import { FakeIpc, installLocalStorage, tick, until } from "../support/fake-ipc";

const IDLE = { is_recording: false, is_paused: false, session_id: null };
const REC = (id = "recording_1") => ({ is_recording: true, is_paused: false, session_id: id });

function setup(opts: { label?: string; storage?: Record<string, string>; startWaitMs?: number; pollMs?: number } = {}) {
  installLocalStorage(opts.storage);
  const bus = new FakeIpc(opts.label ?? "main", {
    get_mic_muted: false,
    get_speaker_muted: false,
    start_meeting_detection: null,
    stop_meeting_detection: null,
    get_recording_status: IDLE,
    stop_recording: null,
    open_dashboard_window: null,
  });
  const alerts: string[] = [];
  const store = new RecordingStatusStore({
    answerAutoEvents: bus.label === "main",
    alert: (t) => alerts.push(t),
    startWaitMs: opts.startWaitMs ?? 300,
    pollMs: opts.pollMs ?? 60_000,
  });
  return { bus, store, alerts };
}

/** A native start that announces itself the way the engine does while the command runs. */
function nativeStart(bus: FakeIpc, id = "recording_1") {
  let recording = false;
  bus.answer("get_recording_status", () => (recording ? REC(id) : IDLE));
  bus.answer("start_recording", async () => {
    recording = true;
    bus.fire("force-status-update");
    bus.fire("recording-started", id);
    bus.fire("recording-started");
    bus.fire("started");
    return id;
  });
}

describe("status mapping and failure alerts", () => {
  it("maps the native status", () => {
    assert.equal(mapStatus(IDLE), "idle");
    assert.equal(mapStatus({ is_recording: false, is_paused: true, session_id: null }), "idle");
    assert.equal(mapStatus(REC()), "recording");
    assert.equal(mapStatus({ is_recording: true, is_paused: true, session_id: "x" }), "paused");
  });

  it("picks the alert by case-sensitive substrings", () => {
    const cases: Array<[string, string]> = [
      ["Microphone permission missing", PERMISSION_ALERT],
      ["No access to the screen", PERMISSION_ALERT],
      ["Request denied", PERMISSION_ALERT],
      ["No input device found", AUDIO_DEVICE_ALERT],
      ["Failed to open audio stream", AUDIO_DEVICE_ALERT],
      ["Already recording", "Failed to start recording: Already recording"],
      ["Permission Denied", "Failed to start recording: Permission Denied"],
      ["Device busy", "Failed to start recording: Device busy"],
    ];
    for (const [f, want] of cases) assert.equal(startFailureAlert(f), want, f);
    assert.ok(PERMISSION_ALERT.startsWith("⚠️ Permission Error\n\nPlease grant"));
    assert.ok(AUDIO_DEVICE_ALERT.endsWith("• Audio devices are not in use by another app"));
  });
});

describe("start", () => {
  beforeEach(() => installLocalStorage());

  it("sends the stored devices only when none are given, and the context's mute flags", async () => {
    const cases: Array<{ storage: Record<string, string>; opts: Record<string, string>; mic: string | null; speaker: string | null }> = [
      { storage: {}, opts: {}, mic: null, speaker: null },
      { storage: { preferred_mic_device: "USB Mic", preferred_speaker_device: "Speakers" }, opts: {}, mic: "USB Mic", speaker: "Speakers" },
      { storage: { preferred_mic_device: "USB Mic" }, opts: { micDeviceId: "Other", speakerDeviceId: "Out" }, mic: "Other", speaker: "Out" },
    ];
    for (const c of cases) {
      const { bus, store } = setup({ storage: c.storage });
      const off = store.mount();
      nativeStart(bus);
      await store.start(c.opts);
      const [call] = bus.called("start_recording");
      assert.deepEqual(call.args, { micDeviceId: c.mic, speakerDeviceId: c.speaker, micMuted: false, speakerMuted: false });
      off();
    }
  });

  it("enters recording, keeps the started recording's id and clears busy", async () => {
    const { bus, store, alerts } = setup();
    const off = store.mount();
    bus.fire("mic-muted-changed", { muted: true });
    nativeStart(bus, "recording_20260101_120000");
    const p = store.start();
    assert.equal(store.snapshot.status, "recording"); // at once
    assert.equal(store.snapshot.busy, true);
    await p;
    assert.deepEqual(alerts, []);
    assert.equal(store.snapshot.recordingId, "recording_20260101_120000");
    assert.equal(store.snapshot.busy, false);
    assert.equal(bus.called("start_recording")[0].args.micMuted, true);
    off();
  });

  it("shows the failure, returns to idle and passes the failure on", async () => {
    const cases: Array<[string, (b: FakeIpc) => void, string]> = [
      ["native refusal", (b) => b.fail("start_recording", "Already recording"), "Failed to start recording: Already recording"],
      ["permission", (b) => b.fail("start_recording", "Microphone access denied"), PERMISSION_ALERT],
      [
        "no announcement",
        (b) => b.answer("start_recording", "recording_x"),
        "Failed to start recording: Timeout waiting for status: recording",
      ],
      [
        "backend idle after start",
        (b) =>
          b.answer("start_recording", () => {
            b.fire("started");
            return "recording_x";
          }),
        "Failed to start recording: Backend did not enter recording state",
      ],
    ];
    for (const [name, script, alert] of cases) {
      const { bus, store, alerts } = setup({ startWaitMs: 50 });
      const off = store.mount();
      script(bus);
      await assert.rejects(store.start(), Error, name);
      assert.deepEqual(alerts, [alert], name);
      assert.equal(store.snapshot.status, "idle", name);
      assert.equal(store.snapshot.busy, false, name);
      off();
    }
  });

  it("ignores a start while busy with a non-idle status", async () => {
    const { bus, store } = setup();
    const off = store.mount();
    let release!: () => void;
    bus.answer("start_recording", () => new Promise((r) => (release = () => r("recording_1"))));
    const first = store.start().catch(() => {});
    await tick();
    await store.start();
    assert.equal(bus.called("start_recording").length, 1);
    bus.fire("started");
    release();
    await first;
    off();
  });

  it("opens the dashboard on the started recording when notes open automatically", async () => {
    const { bus, store } = setup({ storage: { auto_open_notes: "true" } });
    const off = store.mount();
    nativeStart(bus, "recording_42");
    bus.answer("get_current_recording_id", null); // the state may still be locked: not relied on
    await store.start();
    assert.equal(bus.called("open_dashboard_window").length, 1);
    assert.deepEqual(bus.emitted, [{ event: "select-recording", payload: { id: "recording_42" } }]);
    off();
  });
});

describe("status tracking", () => {
  it("follows the events, the forced reads and the poll", async () => {
    const { bus, store } = setup({ pollMs: 20 });
    const off = store.mount();
    bus.fire("recording-paused");
    assert.equal(store.snapshot.status, "paused");
    bus.fire("resumed");
    assert.equal(store.snapshot.status, "recording");
    bus.fire("session-stopped", "recording_1");
    assert.equal(store.snapshot.status, "idle");
    bus.answer("get_recording_status", REC("recording_poll"));
    await until(() => store.snapshot.status === "recording", 1000, "poll");
    assert.equal(store.snapshot.recordingId, "recording_poll");
    bus.answer("get_recording_status", { is_recording: true, is_paused: true, session_id: "recording_poll" });
    bus.fire("force-status-update");
    await until(() => store.snapshot.status === "paused", 1000, "forced read");
    off();
  });

  it("drops a status read that answers after the status changed, so a start right after a stop keeps no stale id", async (t) => {
    // A read sent while the first recording ran, answered once it stopped and the next one began
    // (a forced read alike), and a read sent before a start that answers idle after it.
    for (const forced of [false, true]) {
      const { bus, store } = setup({ pollMs: forced ? 60_000 : 20 });
      const off = store.mount();
      t.after(off);
      bus.fire("recording-started", "recording_a");
      let answer!: (v: unknown) => void;
      bus.answer("get_recording_status", () => new Promise((r) => (answer = r)));
      if (forced) bus.fire("force-status-update");
      await until(() => !!answer, 1000, "a read on its way");
      const late = answer;
      await store.stop();
      let started!: (id: string) => void;
      bus.answer("start_recording", () => new Promise((r) => (started = r)));
      const start = store.start().catch(() => {});
      await until(() => !!started, 1000, "the start on its way");
      late(REC("recording_a"));
      await tick(50);
      assert.equal(store.snapshot.recordingId, null, `forced ${forced}: the stopped recording's id came back`);
      assert.equal(store.snapshot.status, "recording");
      bus.answer("get_recording_status", REC("recording_b"));
      bus.fire("recording-started", "recording_b");
      started("recording_b");
      await start;
      assert.equal(store.snapshot.recordingId, "recording_b");
    }
    const { bus, store } = setup({ pollMs: 20 });
    t.after(store.mount());
    let answer!: (v: unknown) => void;
    bus.answer("get_recording_status", () => new Promise((r) => (answer = r)));
    await until(() => !!answer, 1000, "a read on its way");
    const late = answer;
    nativeStart(bus, "recording_c");
    await store.start();
    late(IDLE);
    await tick(50);
    assert.equal(store.snapshot.status, "recording", "a read from before the start ended it");
  });

  it("stop answers at once without waiting for the teardown", async () => {
    const { bus, store } = setup();
    const off = store.mount();
    bus.fire("started");
    bus.answer("stop_recording", () => new Promise(() => {}));
    await store.stop();
    assert.equal(store.snapshot.status, "idle");
    assert.equal(store.snapshot.busy, false);
    assert.equal(bus.called("stop_recording").length, 1);
    off();
  });

  it("a waiter times out with the status it waited for, and a passed value completes it", async () => {
    const { bus, store } = setup();
    const off = store.mount();
    await assert.rejects(store.waitFor("paused", 20), { message: "Timeout waiting for status: paused" });
    const w = store.waitFor("paused", 1000);
    bus.fire("paused");
    await w;
    off();
  });
});

describe("automatic start and stop", () => {
  it("only the main window answers, and only when idle or recording and not busy", async () => {
    for (const label of ["main", "dashboard"]) {
      const { bus, store } = setup({ label });
      const off = store.mount();
      nativeStart(bus);
      bus.fire("auto-stop-recording"); // idle: nothing to stop
      bus.fire("auto-start-recording");
      await tick(10);
      const main = label === "main";
      assert.equal(bus.called("start_recording").length, main ? 1 : 0, label);
      assert.equal(bus.called("stop_recording").length, 0, label);
      bus.fire("started");
      bus.fire("auto-start-recording"); // already recording
      bus.fire("auto-stop-recording");
      assert.equal(bus.called("start_recording").length, main ? 1 : 0, label);
      assert.equal(bus.called("stop_recording").length, main ? 1 : 0, label);
      off();
    }
  });
});

describe("mount and teardown", () => {
  it("starts detection at mount and stops it at teardown only when the start succeeded", async () => {
    for (const ok of [true, false]) {
      const { bus, store } = setup();
      if (!ok) bus.fail("start_meeting_detection", "boom");
      const off = store.mount();
      await tick(5);
      off();
      await tick(5);
      assert.equal(bus.called("stop_meeting_detection").length, ok ? 1 : 0);
    }
  });

  it("keeps false mute flags when they cannot be read", async () => {
    const { bus, store } = setup();
    bus.fail("get_mic_muted", "x");
    bus.answer("get_speaker_muted", true);
    const off = store.mount();
    await tick(5);
    assert.equal(store.snapshot.micMuted, false);
    assert.equal(store.snapshot.speakerMuted, true);
    off();
  });
});
