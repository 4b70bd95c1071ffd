// The recorder bar over the real bridge program with its real audio engine on a private
// PulseAudio server: the transcript file it keeps across a "Start Recording" pressed while paused
// and across a start right after a stop, and what it shows (there and in the dashboard) when the
// microphone is unplugged, the recordings folder's disk is full and gets room again, the
// recording's folder is deleted, the sound server goes away and comes back, or the speech model is
// damaged.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { describe, it } from "node:test";
import { promisify } from "node:util";
import { type Harness, until, type OpenedPage } from "../support/harness";
import { barStatus, liveHooks, liveSkip, openBar, startFromBar as start, stopFromBar as stop, toneFile, untilRecognised } from "../support/live";
import type { PulseServer } from "../support/pulse";
import { SEEN } from "../support/settings";

const run = promisify(execFile);

let h: Harness;
let pulse: PulseServer;

const status = barStatus;
const lines = (text: string) => text.split("\n").filter((l) => l !== "");
const bar = () => openBar(h);
const startFromBar = (w: OpenedPage) => start(h, w);
const stopFromBar = (w: OpenedPage, id: string) => stop(h, w, id);

describe("recorder bar during a real recording", { skip: liveSkip }, () => {
  liveHooks((v) => ({ h, pulse } = v));

  it("keeps every line of the transcript file when Start Recording is pressed while paused", async () => {
    const w = await bar();
    const id = await startFromBar(w);
    const file = async () => lines(await h.invoke<string>("load_recording_transcript_file", { recordingId: id }));
    await untilRecognised(async () => (await file()).length >= 2, "two lines before the pause");
    await h.invoke("pause_recording");
    await until(async () => (await status(w)) === "paused", 5000, "paused");
    const beforePause = await file();
    // The bar offers Start while paused; the native side answers that it is recording already.
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    await until(() => w.dialogs.length > 0, 10000, "the start's answer");
    assert.deepEqual(w.dialogs, ["Failed to start recording: Already recording"]);
    await until(async () => (await status(w)) === "paused", 5000, "paused again");
    await h.invoke("resume_recording");
    await until(async () => (await status(w)) === "recording", 5000, "resumed");
    // The first rewrite after the resume adds to the lines from before the pause (the tiny model
    // hears "hello" in every window, so only their number tells them apart).
    let kept: string[] = beforePause;
    await untilRecognised(async () => (kept = await file()).join("\n") !== beforePause.join("\n"), "a line after the resume");
    assert.ok(kept.length > beforePause.length, `${kept.length} lines after the resume, ${beforePause.length} before the pause`);
    assert.deepEqual(kept.slice(0, beforePause.length), beforePause);
    await stopFromBar(w, id);
  });

  it("keeps each recording's lines in its own file when the next one starts right after a stop", async () => {
    const w = await bar();
    const file = async (id: string) => lines(await h.invoke<string>("load_recording_transcript_file", { recordingId: id }));
    const row = async (id: string) =>
      lines(String((await h.invoke<{ transcript?: string | null } | null>("get_recording", { id }))?.transcript ?? ""));
    const a = await startFromBar(w);
    await untilRecognised(async () => (await file(a)).length >= 1, "a line before the stop");
    // The service answers the stopped recording's last audio while the next one starts.
    await w.page.getByTitle("Stop recording").click();
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    let b: string | null = null;
    await until(async () => !!(b = await h.invoke<string | null>("get_current_recording_id")) && b !== a, 15000, "the next recording");
    // The file holds every line of its row: the last results included, none of the other recording's.
    const same = async (id: string) => (await file(id)).join("\n") === (await row(id)).join("\n");
    await untilRecognised(() => same(a), "the stopped recording's file and row alike");
    await untilRecognised(async () => (await file(b!)).length >= 1, "a line of the next recording");
    await stopFromBar(w, b!);
    await untilRecognised(() => same(b!), "the next recording's file and row alike");
    assert.deepEqual(await file(a), await row(a));
  });

  it("shows that the microphone is gone while it is unplugged", async () => {
    const w = await bar();
    const id = await startFromBar(w);
    await w.page.getByText("Recording...").waitFor({ timeout: 10000 });
    const modules = await pulse.pactl("list short modules");
    const mic = modules.split("\n").find((l) => l.includes("source_name=testmic"))!;
    await pulse.pactl(`unload-module ${mic.split("\t")[0]}`);
    const alert = w.page.getByRole("alert");
    await alert.getByText("No microphone").waitFor({ timeout: 10000 });
    assert.match(String(await alert.getAttribute("title")), /^No microphone: /);
    assert.equal(await status(w), "recording");
    await pulse.pactl(
      "load-module module-remap-source master=micsink.monitor source_name=testmic channels=1 source_properties=device.description=TestMic",
    );
    await w.page.getByText("Recording...").waitFor({ timeout: 10000 });
    assert.equal(await alert.count(), 0);
    await stopFromBar(w, id);
  });

  it("shows that saving stopped on a full disk and went on once it had room, in the bar and the dashboard", async (t) => {
    const recordings = path.join(h.dataDir, "com.ostrel.recorder", "recordings");
    await mkdir(recordings, { recursive: true });
    try {
      await run("mount", ["-t", "tmpfs", "-o", "size=3m", "tmpfs", recordings]);
    } catch (e) {
      t.skip(`a tmpfs cannot be mounted here: ${String(e)}`);
      return;
    }
    try {
      // About 1 MiB left: a few seconds of both files.
      const filler = path.join(recordings, "filler");
      await writeFile(filler, Buffer.alloc(2 * 1024 * 1024));
      const dash = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
      const w = await bar();
      const id = await startFromBar(w);
      const alert = w.page.getByRole("alert");
      await alert.getByText("Not saving: disk full", { exact: true }).waitFor({ timeout: 30000 });
      // The bar's text is read whole, not cut short; the tooltip has the rest.
      assert.equal(await alert.evaluate((el) => el.scrollWidth <= el.clientWidth), true, "the bar's text is cut short");
      const waiting = /^Not saving: No space left on device\. \d+ s of audio kept so far; saving goes on once the disk has room\./;
      assert.match(String(await alert.getAttribute("title")), waiting);
      assert.equal(await status(w), "recording");
      // The dashboard's live view says so beside its running clock.
      await dash.page.locator(`.recording-detail[data-id="${id}"][data-mode="live"]`).waitFor({ timeout: 10000 });
      const live = dash.page.locator('.recording-problems[data-problems="live"]');
      await live.getByText(new RegExp(`${waiting.source}$`)).waitFor({ timeout: 10000 });
      await w.page.waitForTimeout(2000);
      // Room again: saving goes on, and both say how much could not be saved.
      await rm(filler);
      await alert.getByText("Part of the audio lost", { exact: true }).waitFor({ timeout: 10000 });
      const lost = /^Saving was interrupted: No space left on device\. (\d+) s of audio could not be saved; the rest is saved\.$/;
      const interrupted = live.getByText(lost);
      await interrupted.waitFor({ timeout: 10000 });
      const lostS = Number(lost.exec((await interrupted.textContent()) ?? "")![1]);
      assert.ok(lostS >= 2, `${lostS} s lost`);
      await w.page.waitForTimeout(3000);
      await stopFromBar(w, id);
      // Stopped: how much of how long was kept, also in a dashboard opened afterwards.
      const kept = /^Saving failed: No space left on device\. Only (\d+) s of (\d+) s were kept\.$/;
      const stopped = dash.page.locator('.recording-problems[data-problems="stopped"]').getByText(kept);
      await stopped.waitFor({ timeout: 10000 });
      const [, keptS, ofS] = kept.exec((await stopped.textContent()) ?? "")!;
      assert.ok(Number(keptS) < Number(ofS), `${keptS} s of ${ofS} s`);
      assert.ok(Number(keptS) >= 3, `${keptS} s kept: the audio after the disk had room again is missing`);
      await h.closeWindows();
      const again = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
      await again.page.locator('[data-tab="recordings"]').click();
      await again.page.locator(`.row[data-id="${id}"]`).click();
      await again.page.locator('.recording-problems[data-problems="stopped"]').getByText(kept).waitFor({ timeout: 10000 });
    } finally {
      await run("umount", ["-l", recordings]).catch(() => {});
    }
  });

  it("says at once that the recording's files were deleted, and once stopped that no audio was kept", async () => {
    const dash = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
    const w = await bar();
    const id = await startFromBar(w);
    await w.page.waitForTimeout(2000);
    await rm(path.join(h.dataDir, "com.ostrel.recorder", "recordings", id), { recursive: true, force: true });
    const alert = w.page.getByRole("alert");
    await alert.getByText("Saving failed", { exact: true }).waitFor({ timeout: 5000 });
    const gone = /^Saving failed: the file was deleted or moved away\. No audio was kept\.$/;
    await dash.page.locator('.recording-problems[data-problems="live"]').getByText(gone).waitFor({ timeout: 10000 });
    await stopFromBar(w, id);
    await dash.page.locator('.recording-problems[data-problems="stopped"]').getByText(gone).waitFor({ timeout: 10000 });
  });

  it("shows that both sources are gone while the sound server is down, and when they are back", async () => {
    const w = await bar();
    const id = await startFromBar(w);
    await w.page.getByText("Recording...").waitFor({ timeout: 10000 });
    await pulse.kill();
    const alert = w.page.getByRole("alert");
    try {
      await alert.getByText("No microphone or system audio", { exact: true }).waitFor({ timeout: 15000 });
      assert.match(String(await alert.getAttribute("title")), /No microphone: .+ No system audio: .+/);
      assert.equal(await status(w), "recording");
    } finally {
      await pulse.restart();
    }
    await w.page.getByText("Recording...").waitFor({ timeout: 20000 });
    assert.equal(await alert.count(), 0);
    await stopFromBar(w, id);
    pulse.play("micsink", await toneFile(pulse));
  });

  it("says why there is no transcript when the speech model is damaged, in the bar and the dashboard", async () => {
    const model = path.join(h.dataDir, "com.ostrel.recorder", "models", "ggml-base.en.bin");
    const good = await readFile(model);
    // The service keeps the model loaded until the last recording's final results are in (at most 10 s).
    await new Promise((r) => setTimeout(r, 11000));
    await writeFile(model, Buffer.concat([good.subarray(0, 64), Buffer.alloc(4096, 7)]));
    try {
      const dash = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
      const w = await bar();
      const id = await startFromBar(w);
      await w.page.getByRole("alert").getByText("No transcription", { exact: true }).waitFor({ timeout: 30000 });
      const live = dash.page.locator(`.recording-detail[data-id="${id}"][data-mode="live"]`);
      await live.waitFor({ timeout: 10000 });
      const why = /^No transcript: the speech model could not be used \(.+\)$/;
      await live.locator("[data-empty-transcript]").getByText(why).waitFor({ timeout: 10000 });
      await live.locator(".recording-problems").getByText(/^No transcription: the speech model could not be used \(.+\)\.$/).waitFor();
      assert.equal(await w.page.getByText("Recording...").count(), 0);
      await stopFromBar(w, id);
      await dash.page.locator(`.recording-detail[data-id="${id}"][data-mode="playback"] [data-empty-transcript]`).getByText(why).waitFor({ timeout: 10000 });
    } finally {
      await writeFile(model, good);
    }
  });

  it("says in the view of a recording left by a crash that it was recovered, ending with its audio", async () => {
    const w = await bar();
    const id = await startFromBar(w);
    await w.page.waitForTimeout(3000);
    await h.closeWindows();
    await h.crashAndRestart();
    type Row = { record_start?: string | null; record_end?: string | null; duration?: number | null };
    let row: Row | null = null;
    await until(async () => !!(row = await h.invoke<Row | null>("get_recording", { id }))?.record_end, 20000, "the recovered row");
    const { record_start, record_end, duration } = row!;
    // It ends with the audio kept, not when the program started again.
    const length = (Date.parse(record_end!) - Date.parse(record_start!)) / 1000;
    assert.ok(length >= 1 && length <= 4, `${length} s from its start to its end`);
    assert.equal(duration, Math.floor(length));
    const dash = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
    await dash.page.locator('[data-tab="recordings"]').click();
    await dash.page.locator(`.row[data-id="${id}"]`).click();
    await dash.page
      .locator('.recording-problems[data-problems="stopped"]')
      .getByText(/^Recovered after the program ended unexpectedly: \d+ s of audio were kept\.$/)
      .waitFor({ timeout: 10000 });
  });
});
