// The real bridge program recording through its audio engine on a private PulseAudio server, with
// the tiny speech model installed, for the live tests.
import { execFile } from "node:child_process";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { Harness, REAL_BRIDGE } from "./harness";
import { PulseServer } from "./pulse";

const run = promisify(execFile);
const TINY_MODEL = process.env.OSTREL_TINY_MODEL || "";

/** Why the live tests cannot run here, or false. */
export const liveSkip = REAL_BRIDGE && TINY_MODEL ? false : "needs the real bridge and the tiny model writer";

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
