// The real bridge program recording through its audio engine on a private PulseAudio server, with
// the tiny speech model installed, for the live tests.
import { execFile } from "node:child_process";
import { mkdir } from "node:fs/promises";
import { after, afterEach, before, beforeEach } from "node:test";
import path from "node:path";
import { promisify } from "node:util";
import { Harness, REAL_BRIDGE, until, type OpenedPage } from "./harness";
import { PulseServer } from "./pulse";

const run = promisify(execFile);
const TINY_MODEL = process.env.OSTREL_TINY_MODEL || "";

/** Why the live tests cannot run here, or false. */
export const liveSkip = REAL_BRIDGE && TINY_MODEL ? false : "needs the real bridge and the tiny model writer";

// What a test may wait for the recogniser in all, within its own timeout (180 s): the speech
// threads run below the program's other threads, so on a machine busy with other tests a window
// heard in a second alone can take a minute. The waits of a test share it, each waiting until the
// lines it needs are there rather than for a time of its own.
const RECOGNITION_BUDGET_MS = 160_000;
let testStarted = Date.now();
beforeEach(() => {
  testStarted = Date.now();
});

/** Waits until `pred` holds, for as long as the test's share of time for the recogniser lasts. */
export function untilRecognised(pred: () => boolean | Promise<boolean>, what: string): Promise<void> {
  return until(pred, Math.max(0, testStarted + RECOGNITION_BUDGET_MS - Date.now()), what);
}

export async function openLiveBridge(): Promise<{ h: Harness; pulse: PulseServer }> {
  const pulse = await PulseServer.start();
  process.env.PULSE_SERVER = pulse.address;
  const h = await Harness.open({ bridgeArgs: ["--audio"] });
  const models = path.join(h.dataDir, "com.ostrel.recorder", "models");
  await mkdir(models, { recursive: true });
  await run(TINY_MODEL, [path.join(models, "ggml-base.en.bin")]);
  return { h, pulse };
}

/** A 440 Hz tone of `seconds` at 0.1 in the server's folder, which the tiny model hears as "hello". */
export async function toneFile(pulse: PulseServer, seconds = 10): Promise<string> {
  const tone = path.join(pulse.dir, "tone.wav");
  await run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", String(seconds), "sine", "440", "vol", "0.1"]);
  return tone;
}

/**
 * The hooks of a suite over the live bridge, with a tone looping into the microphone: `take` gets
 * the bridge and the sound server once they are up; each test's recording is stopped and its
 * windows closed after it.
 */
export function liveHooks(take: (v: { h: Harness; pulse: PulseServer }) => void): void {
  let v: { h: Harness; pulse: PulseServer } | undefined;
  before(async () => {
    v = await openLiveBridge();
    take(v);
    v.pulse.play("micsink", await toneFile(v.pulse));
  });
  afterEach(async () => {
    await v?.h.invoke("stop_recording").catch(() => {});
    await v?.h.closeWindows();
  });
  after(async () => {
    await v?.h.close();
    await v?.pulse.stop();
  });
}

/** The bar's status as it shows it. */
export const barStatus = (w: OpenedPage) => w.page.locator(".floating-bar").getAttribute("data-status");

/** The recorder bar, ready to start. */
export async function openBar(h: Harness): Promise<OpenedPage> {
  const w = await h.openWindow("main", { hasSeenOnboarding: "true" }, { width: 520, height: 60 });
  await w.page.getByRole("button", { name: "Start Recording" }).waitFor({ timeout: 10000 });
  return w;
}

/** Starts with the bar's button; the recording's id. */
export async function startFromBar(h: Harness, w: OpenedPage): Promise<string> {
  await w.page.getByRole("button", { name: "Start Recording" }).click();
  await until(async () => (await barStatus(w)) === "recording", 15000, "recording");
  // The status commands answer "none" while the start still holds the state.
  let id: string | null = null;
  await until(async () => !!(id = await h.invoke<string | null>("get_current_recording_id")), 15000, "the recording's id");
  return id!;
}

/** Stops with the bar's button and waits until the stop has finished the recording's row. */
export async function stopFromBar(h: Harness, w: OpenedPage, id: string): Promise<void> {
  await w.page.getByTitle("Stop recording").click();
  await until(async () => !!(await h.invoke<{ record_end?: string | null } | null>("get_recording", { id }))?.record_end, 30000, "stopped");
}
