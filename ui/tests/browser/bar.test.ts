import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { fakeRecorder } from "../support/fake-bridge";
import { Harness, scripted, until, type OpenedPage } from "../support/harness";
import { AUDIO_DEVICE_ALERT, PERMISSION_ALERT } from "../../src/recording/status-store";

let h: Harness;

const SEEN = { hasSeenOnboarding: "true" };
const status = (w: OpenedPage) => w.page.locator(".floating-bar").getAttribute("data-status");
const lastArgs = (cmd: string) => h.bridge!.called(cmd).at(-1)?.args;

async function mainWindow(storage: Record<string, string> = {}, viewport?: { width: number; height: number }): Promise<OpenedPage> {
  const w = await h.openWindow("main", { ...SEEN, ...storage }, viewport);
  await h.waitReady("main");
  return w;
}

describe("floating bar", scripted, () => {
  // Inside the suite: where it is skipped (against the real bridge), no browser is started.
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());
  beforeEach(() => {
    h.bridge!.calls.length = 0;
  });

  it("starts and stops a recording", async () => {
    fakeRecorder(h.bridge!);
    const w = await mainWindow({ preferred_mic_device: "USB Mic" });
    await w.page.getByTitle("Settings").click();
    await until(() => h.bridge!.called("plugin:event|emit").some((c) => c.args.event === "open-settings-modal"), 5000, "settings");
    assert.deepEqual(h.bridge!.called("plugin:event|emit").find((c) => c.args.event === "open-settings-modal")!.args.payload, {});
    assert.equal(h.analytics.named("settings_opened").length, 0, "the floating bar's own buttons send no usage event");
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    await until(async () => (await status(w)) === "recording", 5000, "recording");
    assert.deepEqual(lastArgs("start_recording"), { micDeviceId: "USB Mic", speakerDeviceId: null, micMuted: false, speakerMuted: false });
    await w.page.getByText("Recording...").waitFor();
    // "Open transcript" and "Notes" bring the dashboard forward, not the notes or transcript windows
    const opened = h.bridge!.called("open_dashboard_window").length;
    await w.page.getByTitle("Open transcript").click();
    await w.page.getByTitle("Notes").click();
    await until(() => h.bridge!.called("open_dashboard_window").length === opened + 2, 5000, "dashboard");
    assert.equal(h.bridge!.calls.filter((c) => /open_(notes|transcript)_window/.test(c.cmd)).length, 0);
    await until(() => h.analytics.named("recording_started").length > 0, 5000, "recording_started");
    const ev = h.analytics.named("recording_started").at(-1)!;
    assert.equal(ev.properties.mic_muted, false);
    assert.equal(ev.properties.speaker_muted, false);
    await w.page.getByTitle("Stop recording").click();
    await until(async () => (await status(w)) === "idle", 5000, "idle");
    // The bar shows idle at once and sends the stop without waiting for it.
    await until(() => h.bridge!.called("stop_recording").length > 0, 5000, "stop sent");
    assert.equal(h.bridge!.called("stop_recording").length, 1);
    // session-stopped brings the dashboard forward and closes the live transcript
    await until(() => h.bridge!.called("close_transcript_window").length === 1, 5000, "session-stopped");
    assert.ok(h.bridge!.called("open_dashboard_window").length >= 1);
    await until(() => h.analytics.named("recording_stopped").length > 0, 5000, "recording_stopped");
    assert.deepEqual(w.dialogs, []);
    await w.page.close();
  });

  it("uploads the stopped recording once its audio is saved and its row names the file", async () => {
    fakeRecorder(h.bridge!, "recording_20261215_053000");
    let audioPath: string | null = null;
    h.bridge!.answer("is_authenticated", true);
    h.bridge!.answer("get_recording", () => ({ id: "recording_20261215_053000", title: "Standup", audio_path: audioPath }));
    h.bridge!.answer("upload_recording", "upload_1");
    const w = await mainWindow({ auto_upload: "true", selected_workspace: "ws_1" });
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    await until(async () => (await status(w)) === "recording", 5000, "recording");
    await w.page.getByTitle("Stop recording").click();
    await until(() => h.bridge!.called("is_authenticated").length === 1, 5000, "the upload's checks");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(h.bridge!.called("get_recording").length, 0, "no read while the file is being finished");
    // The save task closes the file; the stop's background task records the path a moment later.
    h.bridge!.emit("recording-audio-ready", "recording_20261215_053000");
    setTimeout(() => (audioPath = "/data/recording_20261215_053000/mixed_audio.wav"), 200);
    await until(() => h.bridge!.called("upload_recording").length === 1, 10000, "upload");
    assert.deepEqual(lastArgs("upload_recording"), {
      filePath: "/data/recording_20261215_053000/mixed_audio.wav",
      workspaceId: "ws_1",
      title: "Standup",
      useStaging: false,
    });
    await w.page.close();
  });

  it("shows the live levels on the collapsed bar's stop button", async () => {
    fakeRecorder(h.bridge!);
    const w = await mainWindow({ ui_collapsed: "true" });
    await w.page.getByTitle("Start Recording").click();
    await until(async () => (await status(w)) === "recording", 5000, "recording");
    await h.emit("audio-levels", { mic: 0.04, speaker: 0.01, elapsedSec: 1.5 });
    const heights = () => w.page.locator(".level-bar").evaluateAll((els) => els.map((e) => (e as HTMLElement).style.height));
    // shown level min(1, 15 L); bar height max(4, 20 x shown)
    await until(async () => JSON.stringify(await heights()) === JSON.stringify(["12px", "4px"]), 5000, "levels");
    await h.emit("audio-levels", { mic: 0.5, speaker: 0, elapsedSec: 1.6 });
    await until(async () => JSON.stringify(await heights()) === JSON.stringify(["20px", "4px"]), 5000, "clipped");
    await w.page.getByTitle("Stop recording").click();
    await until(async () => (await status(w)) === "idle", 5000, "idle");
  });

  it("draws the level strip once for each change of the levels, at the heights they give", async () => {
    fakeRecorder(h.bridge!);
    const w = await h.openWindow("main", SEEN, undefined, (p) =>
      p.addInitScript(() => {
        const w = window as unknown as { __draws: number };
        w.__draws = 0;
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...a: Parameters<CanvasRenderingContext2D["clearRect"]>) {
          w.__draws++;
          return clear.apply(this, a);
        };
      }).then(() => {}),
    );
    await h.waitReady("main");
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    await until(async () => (await status(w)) === "recording", 5000, "recording");
    await w.page.locator(".level-strip canvas").waitFor();
    const draws = () => w.page.evaluate(() => (window as unknown as { __draws: number }).__draws);
    const quiet = async () => {
      const n = await draws();
      await w.page.waitForTimeout(600);
      assert.equal(await draws(), n, "no frame is drawn while the levels stay");
      return n;
    };
    // The strip is drawn again when its size changes (the bar's layout settling after the start,
    // a loaded machine's late resize): the count starts once it has held for a while.
    let start = await draws();
    for (let i = 0; i < 10; i++) {
      await w.page.waitForTimeout(600);
      const n = await draws();
      if (n === start) break;
      start = n;
    }
    await h.emit("audio-levels", { mic: 0.04, speaker: 0.01, elapsedSec: 1.5 });
    await until(async () => (await draws()) === start + 1, 5000, "one draw");
    // The same levels again change nothing.
    await h.emit("audio-levels", { mic: 0.04, speaker: 0.01, elapsedSec: 1.6 });
    assert.equal(await quiet(), start + 1);
    // Bar heights: max(3, min(1, 15 L) x half the strip's height x 0.9), read from the drawn pixels.
    const drawn = await w.page.locator(".level-strip canvas").evaluate((c: HTMLCanvasElement) => {
      const g = c.getContext("2d")!;
      const dpr = window.devicePixelRatio || 1;
      const n = Math.floor(c.width / dpr / 9);
      // Opaque pixels in the middle column of the first (microphone) and the last (system) bar.
      const [mic, speaker] = [3, (n - 1) * 9 + 3].map((x) => {
        const px = g.getImageData(Math.round(x * dpr), 0, 1, c.height).data;
        let on = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 127) on++;
        return on / dpr;
      });
      return { mic, speaker, h: c.height / dpr };
    });
    assert.ok(Math.abs(drawn.mic - 0.6 * (drawn.h / 2) * 0.9) <= 1, `microphone bar ${drawn.mic} px of ${drawn.h}`);
    assert.ok(Math.abs(drawn.speaker - Math.max(3, 0.15 * (drawn.h / 2) * 0.9)) <= 1, `system-audio bar ${drawn.speaker} px`);
    await w.page.getByTitle("Stop recording").click();
    await until(async () => (await status(w)) === "idle", 5000, "idle");
  });

  it("shows the alert that fits a failed start and stays idle", async () => {
    const cases: Array<[string, string]> = [
      ["Microphone permission denied", PERMISSION_ALERT],
      ["No input device available", AUDIO_DEVICE_ALERT],
      ["Already recording", "Failed to start recording: Already recording"],
    ];
    const w = await mainWindow();
    for (const [failure, alert] of cases) {
      h.bridge!.fail("start_recording", failure);
      w.dialogs.length = 0;
      await w.page.getByRole("button", { name: "Start Recording" }).click();
      await until(() => w.dialogs.length === 1, 5000, failure);
      assert.equal(w.dialogs[0], alert);
      await until(async () => (await status(w)) === "idle", 5000, "idle");
    }
    await w.page.close();
  });

  it("says once, in a dialog, that the library began again", async () => {
    const w = await mainWindow();
    const message =
      "The recordings library could not be opened because its database file is damaged. The damaged file was kept as /d/recordings-damaged-20261217-120000.db and a new library was started, so you can record again. 2 recordings were found in their folders and listed again.";
    await h.emit("library-rebuilt", { message, setAside: "/d/recordings-damaged-20261217-120000.db", relisted: 2 });
    await until(() => w.dialogs.length === 1, 5000, "the notice");
    assert.equal(w.dialogs[0], message);
    await w.page.waitForTimeout(300);
    assert.equal(w.dialogs.length, 1);
  });

  it("sizes the window by collapse and hover, and never in notch style", async () => {
    // A taller view than the bar, so the pointer can leave it.
    const w = await mainWindow({}, { width: 350, height: 200 });
    await until(() => lastArgs("set_window_width")?.width === 350, 5000, "350");
    await w.page.getByTitle("Collapse").click();
    await until(() => lastArgs("set_window_width")?.width === 60, 5000, "60");
    await w.page.mouse.move(10, 150);
    assert.equal(await w.page.evaluate(() => localStorage.getItem("ui_collapsed")), "true");
    await w.page.getByTitle("Start Recording").hover();
    await until(() => lastArgs("set_window_width")?.width === 100, 5000, "100");
    await w.page.getByTitle("Expand").click();
    await until(() => lastArgs("set_window_width")?.width === 350, 5000, "350 again");
    assert.equal(await w.page.evaluate(() => localStorage.getItem("ui_collapsed")), "false");
    await w.page.close();

    h.bridge!.calls.length = 0;
    const n = await mainWindow({ window_style: "notch" });
    await n.page.getByRole("button", { name: "Rec", exact: true }).waitFor();
    await until(() => h.bridge!.called("get_notch_info").length === 1, 5000, "notch info");
    assert.deepEqual(lastArgs("set_notch_mode"), { enabled: true });
    await n.page.getByRole("button", { name: "Expand" }).click();
    await n.page.getByText("Quick Actions").waitFor();
    assert.deepEqual(lastArgs("set_notch_expanded"), { expanded: true });
    await n.page.getByRole("button", { name: "Settings" }).first().click();
    await until(() => h.analytics.named("settings_opened").length > 0, 5000, "settings_opened");
    await until(() => h.bridge!.called("plugin:event|emit").some((c) => c.args.event === "open-settings-modal"), 5000, "settings modal");
    assert.equal(h.bridge!.called("set_window_width").length, 0);
    await h.emit("window-style-changed", { style: "floating" });
    await until(() => lastArgs("set_window_width")?.width === 350, 5000, "floating again");
    assert.equal(await n.page.evaluate(() => localStorage.getItem("window_style")), "floating");
    await n.page.close();
  });

  it("the collapsed bar keeps its first button in place as it widens for Expand", async () => {
    fakeRecorder(h.bridge!);
    for (const state of ["idle", "recording"]) {
      const w = await mainWindow({ ui_collapsed: "true" }, { width: 60, height: 60 });
      if (state === "recording") {
        await w.page.getByTitle("Start Recording").click();
        await until(async () => (await status(w)) === "recording", 5000, "recording");
      }
      const first = w.page.locator(".floating-bar button").first();
      const left = async () => (await first.boundingBox())!.x;
      await w.page.mouse.move(200, 200);
      const before = await left();
      assert.ok(before >= 0 && before + (await first.boundingBox())!.width <= 60, `${state}: the button fits the 60 px bar`);
      // The pointer comes in: Expand shows before the window has widened, and then it widens.
      await w.page.mouse.move(30, 30);
      await w.page.getByTitle("Expand").waitFor();
      assert.equal(await left(), before, `${state}: in the 60 px window with Expand`);
      await until(() => lastArgs("set_window_width")?.width === 100, 5000, "100");
      await w.page.setViewportSize({ width: 100, height: 60 });
      assert.equal(await left(), before, `${state}: in the 100 px window`);
      const expand = (await w.page.getByTitle("Expand").boundingBox())!;
      assert.ok(expand.x + expand.width <= 100, `${state}: Expand ends at ${expand.x + expand.width}`);
      if (state === "recording") await first.click();
      await w.page.close();
    }
  });

  it("offers a suggested meeting as text and drops it when recording", async () => {
    fakeRecorder(h.bridge!);
    const w = await mainWindow();
    const evil = '<img src=x onerror="window.__pwned=1">Zoom';
    await h.emit("meeting-suggest-recording", { is_active: true, app_name: evil, confidence: 0.8, meeting_url: null, detection_method: "process" });
    const btn = w.page.locator(".wide-btn.suggest");
    await btn.waitFor();
    assert.equal(await btn.textContent(), `Record ${evil}?`);
    assert.equal(await w.page.locator(".floating-bar img").count(), 0);
    await h.emit("meeting-ended");
    await btn.waitFor({ state: "detached" });
    await h.emit("meeting-suggest-recording", { is_active: true, app_name: null, confidence: 0.8, meeting_url: null, detection_method: "process" });
    await w.page.getByRole("button", { name: "Record meeting?" }).click();
    await until(async () => (await status(w)) === "recording", 5000, "recording");
    await h.emit("meeting-suggest-recording", { is_active: true, app_name: "Teams", confidence: 0.8, meeting_url: null, detection_method: "process" });
    await w.page.getByTitle("Stop recording").click();
    await until(async () => (await status(w)) === "idle", 5000, "idle");
    assert.equal(await w.page.locator(".suggest").count(), 0, "a suggestion made while recording is ignored");
    assert.equal(await w.page.evaluate(() => (window as { __pwned?: number }).__pwned), undefined);
    await w.page.close();
  });

  it("writes the transcript file of the started recording with exactly the results received", async () => {
    const rec = fakeRecorder(h.bridge!, "recording_20261215_060000");
    const w = await mainWindow();
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    await until(async () => (await status(w)) === "recording", 5000, "recording");
    const results = [
      { text: "Transcription server connected", source: "system" },
      { text: "Hello everyone", source: "mic" },
      { text: "<script>alert(1)</script> & welcome", source: "speaker" },
    ];
    // As the service sends them: live results are not final, the greeting is.
    for (const r of results) await h.emit("transcript", { ...r, timestamp: Date.now(), is_final: r.source === "system" });
    // the service's greeting is not speech and stays out of the file
    const want = "[Mic] Hello everyone\n[System] <script>alert(1)</script> & welcome";
    await until(() => lastArgs("save_recording_transcript_file")?.transcript === want, 5000, "transcript");
    assert.equal(lastArgs("save_recording_transcript_file")?.recordingId, "recording_20261215_060000");
    // a pause and a resume of the same recording keep the earlier lines
    // The status poll reports the pause too: a poll that said "not paused" would take the line.
    rec.paused = true;
    await h.emit("paused");
    await h.emit("transcript", { text: "not taken", source: "mic", timestamp: 1, is_final: false });
    rec.paused = false;
    await h.emit("resumed");
    await h.emit("transcript", { text: "after resume", source: "mic", timestamp: 2, is_final: false });
    await until(() => lastArgs("save_recording_transcript_file")?.transcript === want + "\n[Mic] after resume", 5000, "resume");
    assert.deepEqual(w.dialogs, []);
    // The client's last results come after "recording-stopped" and "session-stopped".
    await w.page.getByTitle("Stop recording").click();
    await until(() => h.bridge!.called("close_transcript_window").length === 1, 5000, "session-stopped");
    await h.emit("transcript", { text: "last words", source: "speaker", timestamp: 3, is_final: true });
    const full = want + "\n[Mic] after resume\n[System] last words";
    await until(() => lastArgs("save_recording_transcript_file")?.transcript === full, 5000, "late result");
    assert.equal(lastArgs("save_recording_transcript_file")?.recordingId, "recording_20261215_060000");
    // the next start's id takes over
    fakeRecorder(h.bridge!, "recording_20261215_070000");
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    await until(async () => (await status(w)) === "recording", 5000, "second recording");
    await h.emit("transcript", { text: "second", source: "mic", timestamp: 4, is_final: false });
    await until(() => lastArgs("save_recording_transcript_file")?.recordingId === "recording_20261215_070000", 5000, "new file");
    assert.equal(lastArgs("save_recording_transcript_file")?.transcript, "[Mic] second");
    const old = h.bridge!.called("save_recording_transcript_file").filter((c) => c.args.recordingId === "recording_20261215_060000");
    assert.equal(old.at(-1)!.args.transcript, full);
    await w.page.getByTitle("Stop recording").click();
    await w.page.close();
  });

  it("titles the bar's buttons by their current state", async () => {
    // Notch style in the 300 x 38 window of a screen without a notch (notch width 0).
    for (const [storage, viewport] of [
      [{}, undefined],
      [{ ui_collapsed: "true" }, undefined],
      [{ window_style: "notch" }, { width: 300, height: 38 }],
    ] as const) {
      fakeRecorder(h.bridge!);
      const w = await mainWindow(storage, viewport);
      const titles = () => w.page.locator("button").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
      const first = async () => (await titles())[0];
      await until(async () => (await first()) === "Start Recording", 5000, "idle title");
      if (viewport) {
        await until(() => h.bridge!.called("get_notch_info").length > 0, 5000, "notch info");
        await new Promise((r) => setTimeout(r, 200));
        const box = (await w.page.getByRole("button", { name: "Expand" }).boundingBox())!;
        assert.ok(box.x >= 0 && box.x + box.width <= 300, `Expand at ${box.x}..${box.x + box.width}`);
      }
      await w.page.locator("button").first().click();
      await until(async () => (await first()) === "Stop recording", 5000, "recording title");
      assert.ok(!(await titles()).includes("Start Recording"), JSON.stringify(storage));
      await w.page.locator("button").first().click();
      await until(async () => (await first()) === "Start Recording", 5000, "idle title again");
      await w.page.close();
    }
  });

  it("answers the automatic start in the main window only", async () => {
    fakeRecorder(h.bridge!);
    const w = await mainWindow();
    const d = await h.openWindow("dashboard", SEEN);
    await h.waitReady("main", "dashboard");
    await h.emit("auto-start-recording");
    await until(async () => (await status(w)) === "recording", 5000, "recording");
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(h.bridge!.called("start_recording").map((c) => c.label), ["main"]);
    assert.deepEqual([...w.dialogs, ...d.dialogs], []);
    assert.ok(h.analytics.named("auto_recording_started").length >= 1);
    await h.emit("auto-stop-recording");
    await until(async () => (await status(w)) === "idle", 5000, "idle");
    await until(() => h.bridge!.called("stop_recording").length > 0, 5000, "stop sent");
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(h.bridge!.called("stop_recording").map((c) => c.label), ["main"]);
    await w.page.close();
    await d.page.close();
  });

  it("follows menu-bar mode on meeting show and hide", async () => {
    const st = fakeRecorder(h.bridge!);
    const w = await mainWindow();
    for (const [menuBar, recording, shows, hides] of [
      [false, false, 0, 0],
      [true, true, 1, 0],
      [true, false, 1, 1],
    ] as const) {
      h.bridge!.calls.length = 0;
      h.bridge!.answer("get_menu_bar_mode", menuBar);
      st.recording = recording;
      await h.emit("meeting-auto-show");
      await h.emit("meeting-auto-hide");
      await until(() => h.bridge!.called("get_menu_bar_mode").length === 2, 5000, "menu bar reads");
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(h.bridge!.called("show_main_window").length, shows, `${menuBar} ${recording}`);
      assert.equal(h.bridge!.called("hide_main_window").length, hides, `${menuBar} ${recording}`);
      if (shows) assert.deepEqual(lastArgs("set_window_manually_shown"), { manuallyShown: false });
    }
    st.recording = false;
    await w.page.close();
  });
});
