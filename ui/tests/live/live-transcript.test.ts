// The live-transcript window over the real bridge program with its real audio engine: a tone
// played into the microphone of a private PulseAudio server is recorded, the program's own
// transcription service hears it with the tiny speech model, and the window shows the lines as
// the program emits them.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { type Harness, until } from "../support/harness";
import { liveSkip, openLiveBridge, toneFile, untilRecognised } from "../support/live";
import type { PulseServer } from "../support/pulse";

let h: Harness;
let pulse: PulseServer;

describe("live-transcript window during a real recording", { skip: liveSkip }, () => {
  before(async () => {
    ({ h, pulse } = await openLiveBridge());
  });
  after(async () => {
    await h?.invoke("stop_recording").catch(() => {});
    await h?.close();
    await pulse?.stop();
  });

  it("shows the recognised lines as they come", async () => {
    const tone = await toneFile(pulse);
    const w = await h.openWindow("transcript", { hasSeenOnboarding: "true" }, { width: 900, height: 700 });
    await w.page.getByText("Waiting for transcription...").waitFor({ timeout: 10000 });
    assert.equal(await w.page.locator("[data-count]").textContent(), "0 entries");
    pulse.play("micsink", tone);
    const id = await h.invoke<string>("start_recording", { micMuted: false, speakerMuted: false });
    assert.match(id, /\S/);
    // The first recognised window of the microphone; the service's greeting is no entry.
    const mic = w.page.locator(".entry[data-source=mic]");
    await untilRecognised(async () => (await mic.first().getByText("hello", { exact: true }).count()) > 0, "the first line");
    assert.equal(await w.page.getByText("Transcription server connected").count(), 0);
    assert.equal(await mic.first().getByText("Microphone").count(), 1);
    // More windows come while the recording runs; each is one more entry.
    const count = async () => Number((await w.page.locator("[data-count]").textContent())?.split(" ")[0]);
    const first = await count();
    await untilRecognised(async () => (await count()) > first, "a further line");
    await h.invoke("stop_recording");
    // The lines are the recording's transcript too.
    await untilRecognised(async () => /\[Mic\] hello/.test(String(await h.invoke("get_recording", { id }).then((r) => (r as { transcript?: string }).transcript))), "transcript row");
  });
});

describe("live-transcript window: a burst followed by silence", { skip: liveSkip }, () => {
  before(async () => {
    ({ h, pulse } = await openLiveBridge());
  });
  after(async () => {
    await h?.invoke("stop_recording").catch(() => {});
    await h?.close();
    await pulse?.stop();
  });

  it("shows the burst's line while the microphone stays silent", async () => {
    // 1.5 s of sound, far less than a window of recognition, then nothing more.
    const tone = await toneFile(pulse, 1.5);
    const w = await h.openWindow("transcript", { hasSeenOnboarding: "true" }, { width: 900, height: 700 });
    await w.page.getByText("Waiting for transcription...").waitFor({ timeout: 10000 });
    await h.invoke<string>("start_recording", { micMuted: false, speakerMuted: false });
    // Once the recording runs and its stream is up, the burst plays once.
    await until(async () => (await h.invoke<string | null>("get_current_recording_id")) !== null, 15000, "recording");
    await new Promise((r) => setTimeout(r, 2000));
    const env = { ...process.env, PULSE_SERVER: pulse.address };
    await promisify(execFile)("paplay", ["-d", "micsink", tone], { env });
    // The microphone stays silent however long the recogniser takes.
    await untilRecognised(async () => (await w.page.locator(".entry[data-source=mic]").getByText("hello", { exact: true }).count()) > 0, "the burst's line");
  });
});
