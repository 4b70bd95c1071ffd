import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { barWidth, suggestionText } from "../../src/main-window/bar-logic";
import { runFirstRunCheck } from "../../src/main-window/first-run";
import { onSessionStopped, SavedAudio } from "../../src/main-window/session-stopped";
import { checkForUpdateOnce } from "../../src/main-window/update-check";
import { FakeIpc, installLocalStorage, tick, until } from "../support/fake-ipc";

describe("first-run check", () => {
  const granted = {
    list_installed_models: ["ggml-base.en.bin"],
    check_microphone_access: true,
    check_system_audio_access: true,
    check_accessibility_access: true,
    open_setup_window: null,
  };
  const cases: Array<{ name: string; storage?: Record<string, string>; change?: (b: FakeIpc) => void; opens: number; marks: boolean }> = [
    { name: "everything ready", opens: 0, marks: true },
    { name: "seen, even as false", storage: { hasSeenOnboarding: "false" }, opens: 0, marks: false },
    { name: "no speech model", change: (b) => b.answer("list_installed_models", []), opens: 1, marks: false },
    { name: "accessibility missing", change: (b) => b.answer("check_accessibility_access", false), opens: 1, marks: false },
    {
      name: "every check fails",
      change: (b) => {
        for (const c of ["list_installed_models", "check_microphone_access", "check_system_audio_access", "check_accessibility_access"])
          b.fail(c, "boom");
      },
      opens: 1,
      marks: false,
    },
    { name: "opening fails: tried once more", change: (b) => b.answer("list_installed_models", []).fail("open_setup_window", "x"), opens: 2, marks: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const ls = installLocalStorage(c.storage);
      const bus = new FakeIpc("main", granted);
      c.change?.(bus);
      await runFirstRunCheck();
      assert.equal(bus.called("open_setup_window").length, c.opens);
      assert.equal(ls.get("hasSeenOnboarding") === "true", c.marks);
      if (c.storage) assert.equal(bus.calls.length, 0);
    });
  }
});

describe("automatic update check", () => {
  it("brings the dashboard forward once per new version", async () => {
    const ls = installLocalStorage();
    const bus = new FakeIpc("main", { open_dashboard_window: null, "plugin:updater|check": { version: "0.1.39" } });
    await checkForUpdateOnce(10);
    await until(() => bus.emitted.length === 1, 1000, "announcement");
    assert.deepEqual(bus.emitted[0], { event: "show-update-available", payload: { version: "0.1.39" } });
    assert.equal(ls.get("update_notified_version"), "0.1.39");
    await checkForUpdateOnce(10);
    await tick(30);
    assert.equal(bus.called("open_dashboard_window").length, 1, "same version stays silent");
    bus.answer("plugin:updater|check", { version: "0.1.40" });
    await checkForUpdateOnce(10);
    await until(() => bus.emitted.length === 2, 1000, "newer version");
  });

  it("shows nothing when there is no update or the check fails", async () => {
    installLocalStorage();
    const bus = new FakeIpc("main", { open_dashboard_window: null, "plugin:updater|check": null });
    await checkForUpdateOnce(0);
    bus.fail("plugin:updater|check", "network down");
    await checkForUpdateOnce(0);
    await tick(5);
    assert.equal(bus.called("open_dashboard_window").length, 0);
    assert.equal(bus.emitted.length, 0);
  });
});

describe("session stopped", () => {
  const row = (audio_path: string) => ({ id: "rec_1", title: "Weekly <sync>", audio_path });
  const quick = { savedMs: 1000, intervalMs: 1, attempts: 3 };
  const cases: Array<{ name: string; storage: Record<string, string>; auth?: boolean; uploads: number }> = [
    { name: "auto upload off", storage: { selected_workspace: "ws" }, uploads: 0 },
    { name: "no workspace", storage: { auto_upload: "true" }, uploads: 0 },
    { name: "signed out", storage: { auto_upload: "true", selected_workspace: "ws" }, auth: false, uploads: 0 },
    { name: "all set", storage: { auto_upload: "true", selected_workspace: "ws", use_staging: "true" }, uploads: 1 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      installLocalStorage(c.storage);
      const bus = new FakeIpc("main", {
        open_dashboard_window: null,
        upload_recording: "call_1",
        is_authenticated: c.auth ?? true,
        get_recording: row("/data/recordings/rec_1/mixed_audio.wav"),
      });
      bus.fail("close_transcript_window", "Transcript window not found"); // ignored
      const saved = new SavedAudio(bus);
      bus.fire("recording-audio-ready", "rec_1");
      await onSessionStopped("rec_1", saved, quick);
      assert.equal(bus.called("open_dashboard_window").length, 1);
      assert.equal(bus.called("close_transcript_window").length, 1);
      assert.equal(bus.called("upload_recording").length, c.uploads);
      if (c.uploads)
        assert.deepEqual(bus.called("upload_recording")[0].args, {
          filePath: "/data/recordings/rec_1/mixed_audio.wav",
          workspaceId: "ws",
          title: "Weekly <sync>",
          useStaging: true,
        });
    });
  }

  const uploading = (get_recording: unknown) => {
    installLocalStorage({ auto_upload: "true", selected_workspace: "ws" });
    return new FakeIpc("main", {
      open_dashboard_window: null,
      close_transcript_window: null,
      is_authenticated: true,
      upload_recording: "call_1",
      get_recording,
    });
  };

  it("reads the row only once the save task has finished the file, whichever way it ends", { timeout: 20_000 }, async () => {
    const finished: Array<[string, unknown]> = [
      ["recording-audio-ready", "rec_1"],
      ["recording-save-failed", { recordingId: "rec_1", error: "No space left on device", savedSeconds: 12.5 }],
    ];
    for (const [event, payload] of finished) {
      const bus = uploading(row("/a.wav"));
      const saved = new SavedAudio(bus);
      // The wait for the file is the real one: only the event can end it within the test.
      const done = onSessionStopped("rec_1", saved, { savedMs: 600_000, intervalMs: 1, attempts: 3 });
      await until(() => bus.called("is_authenticated").length === 1, 1000, "the upload's checks");
      await tick(20);
      bus.fire("recording-audio-ready", "rec_other");
      await tick(20);
      assert.equal(bus.called("get_recording").length, 0, `${event}: no read before the file is finished`);
      bus.fire(event, payload);
      await done;
      assert.equal(bus.called("upload_recording").length, 1, event);
      saved.close();
    }
  });

  it("knows a file finished before the stop, and goes on without the event after its wait", { timeout: 20_000 }, async () => {
    let bus = uploading(row("/a.wav"));
    let saved = new SavedAudio(bus);
    bus.fire("recording-audio-ready", "rec_1"); // the mixer ended by itself
    await onSessionStopped("rec_1", saved, { savedMs: 600_000, intervalMs: 1, attempts: 3 });
    assert.equal(bus.called("upload_recording").length, 1);
    bus = uploading(row("/a.wav"));
    saved = new SavedAudio(bus);
    await onSessionStopped("rec_1", saved, { savedMs: 20, intervalMs: 1, attempts: 3 });
    assert.equal(bus.called("upload_recording").length, 1, "a save task that never reports");
  });

  it("waits for the stop to record the audio path, and gives up when it never comes", async () => {
    let reads = 0;
    const bus = uploading(() => (++reads < 3 ? row("") : row("/a.wav")));
    const saved = new SavedAudio(bus);
    bus.fire("recording-audio-ready", "rec_1");
    await onSessionStopped("rec_1", saved, { savedMs: 1000, intervalMs: 1, attempts: 10 });
    assert.equal(bus.called("upload_recording")[0].args.filePath, "/a.wav");
    bus.answer("get_recording", row(""));
    await onSessionStopped("rec_1", saved, { savedMs: 1000, intervalMs: 1, attempts: 4 });
    assert.equal(bus.called("upload_recording").length, 1);
    assert.equal(reads, 3);
    assert.equal(bus.called("get_recording").length, 3 + 4);
  });
});

describe("bar", () => {
  it("asks for its width only in floating style in the main window", () => {
    const cases: Array<[Parameters<typeof barWidth>, number | null]> = [
      [["floating", "main", false, false], 350],
      [["floating", "main", false, true], 350],
      [["floating", "main", true, false], 60],
      [["floating", "main", true, true], 100],
      [["notch", "main", true, true], null],
      [["floating", "dashboard", true, false], null],
    ];
    for (const [args, want] of cases) assert.equal(barWidth(...args), want, args.join(","));
  });

  it("names the meeting application in the suggestion", () => {
    const info = { is_active: true, confidence: 0.9, meeting_url: null, detection_method: "process" };
    assert.equal(suggestionText({ ...info, app_name: "Zoom" }), "Record Zoom?");
    assert.equal(suggestionText({ ...info, app_name: null }), "Record meeting?");
  });
});
