// The recorder bar over the real bridge program with its real audio engine on a private
// PulseAudio server: the transcript file it keeps across a "Start Recording" pressed while paused
// and across a start right after a stop, and what it shows when the microphone is unplugged or the
// recordings folder's disk is full.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, it } from "node:test";
import { promisify } from "node:util";
import { type Harness, until, type OpenedPage } from "../support/harness";
import { barStatus, liveHooks, liveSkip, openBar, startFromBar as start, stopFromBar as stop } from "../support/live";
import type { PulseServer } from "../support/pulse";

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
    await until(async () => (await file()).length >= 2, 60000, "two lines before the pause");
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
    await until(async () => (kept = await file()).join("\n") !== beforePause.join("\n"), 60000, "a line after the resume");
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
    await until(async () => (await file(a)).length >= 1, 60000, "a line before the stop");
    // The service answers the stopped recording's last audio while the next one starts.
    await w.page.getByTitle("Stop recording").click();
    await w.page.getByRole("button", { name: "Start Recording" }).click();
    let b: string | null = null;
    await until(async () => !!(b = await h.invoke<string | null>("get_current_recording_id")) && b !== a, 15000, "the next recording");
    // The file holds every line of its row: the last results included, none of the other recording's.
    const same = async (id: string) => (await file(id)).join("\n") === (await row(id)).join("\n");
    await until(() => same(a), 30000, "the stopped recording's file and row alike");
    await until(async () => (await file(b!)).length >= 1, 60000, "a line of the next recording");
    await stopFromBar(w, b!);
    await until(() => same(b!), 30000, "the next recording's file and row alike");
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
    assert.match(String(await alert.getAttribute("title")), /^No microphone delivers: /);
    assert.equal(await status(w), "recording");
    await pulse.pactl(
      "load-module module-remap-source master=micsink.monitor source_name=testmic channels=1 source_properties=device.description=TestMic",
    );
    await w.page.getByText("Recording...").waitFor({ timeout: 10000 });
    assert.equal(await alert.count(), 0);
    await stopFromBar(w, id);
  });

  it("shows that saving failed, and why, once the disk is full", async (t) => {
    const recordings = path.join(h.dataDir, "com.ostrel.recorder", "recordings");
    await mkdir(recordings, { recursive: true });
    try {
      await run("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", recordings]);
    } catch (e) {
      t.skip(`a tmpfs cannot be mounted here: ${String(e)}`);
      return;
    }
    try {
      const w = await bar();
      const id = await startFromBar(w);
      const alert = w.page.getByRole("alert");
      await alert.getByText("Saving failed: No space left on device").waitFor({ timeout: 30000 });
      assert.match(String(await alert.getAttribute("title")), /mixed_audio.*: No space left on device$/);
      assert.equal(await status(w), "recording");
      await stopFromBar(w, id);
    } finally {
      await run("umount", ["-l", recordings]).catch(() => {});
    }
  });
});
