// Speech to line: the time from the end of a spoken burst to its line in the dashboard, with
// silence between the bursts. espeak-ng sentences are played into a private PulseAudio server, on
// the microphone and the system sound in turn; the real bridge program records them through its
// audio engine and transcription service with the tests' tiny speech model; the dashboard, open on
// the live recording in Chromium, stamps each new bubble as it enters the page (a MutationObserver,
// Date.now(), so Playwright's polling is not counted). Each burst's end is its last sound's place
// in the played file after the player's start.
//   cd ui && OSTREL_BRIDGE=<build>/tools/bridge/ostrel-bridge \
//     OSTREL_TINY_MODEL=<build>/tests/transcription/write_tiny_model node --import tsx ../bench/ui/speech_line.mts
// OSTREL_BRIDGE_BEFORE=<another bridge> measures that program too, in the same run, after ours.
// OSTREL_BENCH_RUNS (default 2) recordings per program. The bridge binds the transcription port
// 8765: run it where nothing else does (unshare -n).
// The floor: the service knows that speech has ended once a quarter of a second without voice has
// come after it, and it hears that only with the streaming client's 0.5 s frame that completes
// it, so a line can come no sooner than 0.25-0.75 s after the end, plus the capture's own delay
// and one recognition.
// Notes from the runs (December 2026, 15 shared cores, load 5-30; 3 recordings of 6 bursts each):
// ours 0.43-1.32 s from the end of speech to its line, median 0.97 s, no line waiting for later
// sound; recognising a burst takes 20-50 ms of that (up to 0.9 s when the machine is loaded).
// Before the end of speech was recognised, with the same bursts: 12 of 18 lines came only with
// later speech or at the stop (16.8-19.3 s, or none before the stop), the others 0.6-2.6 s.
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { Harness, REAL_BRIDGE } from "../../ui/tests/support/harness";
import { PulseServer } from "../../ui/tests/support/pulse";
import { SEEN } from "../../ui/tests/support/settings";

const run = promisify(execFile);
const TINY_MODEL = process.env.OSTREL_TINY_MODEL || "";
const BEFORE = process.env.OSTREL_BRIDGE_BEFORE || "";
const RUNS = Number(process.env.OSTREL_BENCH_RUNS || 2);
const MEDIAN_GOAL_S = 1.5;
const WORST_GOAL_S = 3;
const FLOOR_S = "0.25-0.75";
if (!REAL_BRIDGE || !TINY_MODEL) {
  console.error("set OSTREL_BRIDGE to the bridge program and OSTREL_TINY_MODEL to the tiny model writer");
  process.exit(2);
}

const SENTENCES = [
  "The budget for next quarter is ready.",
  "Let us move the review to Thursday.",
  "I will send the notes after the call.",
  "Can everyone see my screen now?",
  "We should ship the fix this week.",
  "Thanks, that answers my question.",
];
// Silence before the first burst and after each one (seconds); uneven, so the bursts fall at every
// place of the service's 3-second tick and the client's 0.5-second frames.
const LEAD_S = 3;
const GAPS_S = [6.3, 5.1, 7.7, 5.6, 6.9, 8];

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

interface Burst {
  sink: "micsink" | "spk";
  source: "mic" | "speaker";
  wav: string;
  /** Seconds from the file's start to its last sound. */
  end: number;
  /** Seconds of the whole file. */
  length: number;
}

/** One file per burst: the lead silence (first burst only), the trimmed sentence, its gap after. */
async function makeBursts(dir: string): Promise<Burst[]> {
  const out: Burst[] = [];
  for (let i = 0; i < SENTENCES.length; i++) {
    const raw = path.join(dir, `raw${i}.wav`);
    const wav = path.join(dir, `burst${i}.wav`);
    await run("espeak-ng", ["-v", "en-us", "-s", "160", "-w", raw, SENTENCES[i]]);
    const lead = i === 0 ? LEAD_S : 0;
    // Trim the synthesiser's own silence at both ends, then pad with the lead and the gap.
    // prettier-ignore
    await run("sox", [raw, "-r", "48000", "-c", "1", "-b", "16", wav,
      "silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse",
      "pad", String(lead), String(GAPS_S[i])]);
    const length = Number((await run("soxi", ["-D", wav])).stdout.trim());
    const i2 = i % 2;
    out.push({ sink: i2 ? "spk" : "micsink", source: i2 ? "speaker" : "mic", wav, end: length - GAPS_S[i], length });
  }
  return out;
}

/** Plays `wav` into `sink` and resolves with the player's start (Date.now()) once it has ended. */
async function play(pulse: PulseServer, sink: string, wav: string): Promise<number> {
  const t0 = Date.now();
  await run("paplay", ["--latency-msec=20", "-d", sink, wav], { env: { ...process.env, PULSE_SERVER: pulse.address } });
  return t0;
}

/** Seconds from each burst's end to its first line, in one recording of every burst. */
async function measure(program: string, bursts: Burst[]): Promise<{ delays: number[]; waited: number }> {
  const pulse = await PulseServer.start();
  process.env.PULSE_SERVER = pulse.address;
  const h = await Harness.open({ bridgeArgs: ["--audio"], bridge: program });
  try {
    const models = path.join(h.dataDir, "com.ostrel.recorder", "models");
    await mkdir(models, { recursive: true });
    await run(TINY_MODEL, [path.join(models, "ggml-base.en.bin")]);
    const id = await h.invoke<string>("start_recording", { micMuted: false, speakerMuted: false });
    const view = { width: 900, height: 650 };
    const { page } = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, view);
    await page.locator(`.recording-detail[data-id="${id}"][data-mode="live"]`).waitFor({ timeout: 15000 });
    await page.evaluate(() => {
      const w = window as unknown as { __lines: { at: number; source: string }[] };
      w.__lines = [];
      new MutationObserver((records) => {
        const at = Date.now();
        for (const r of records)
          for (const n of r.addedNodes)
            if (n instanceof HTMLElement)
              for (const b of [n, ...n.querySelectorAll(".bubble")])
                if (b.classList.contains("bubble")) w.__lines.push({ at, source: b.getAttribute("data-source") ?? "" });
      }).observe(document.body, { childList: true, subtree: true });
    });
    // The service connects and its first tick passes before the first burst.
    await sleep(2000);
    const ends: { at: number; source: string }[] = [];
    for (const b of bursts) {
      const t0 = await play(pulse, b.sink, b.wav);
      ends.push({ at: t0 + b.end * 1000, source: b.source });
    }
    // Whatever still waits for more sound shows up here at the latest.
    await sleep(3000);
    type Seen = { at: number; source: string; used?: boolean };
    const lines = await page.evaluate(() => (window as unknown as { __lines: Seen[] }).__lines);
    await h.invoke("stop_recording");
    const delays: number[] = [];
    let waited = 0;
    for (let i = 0; i < ends.length; i++) {
      const next = i + 1 < ends.length ? ends[i + 1].at : Infinity;
      const line = lines.find((l) => !l.used && l.source === ends[i].source && l.at >= ends[i].at);
      if (line) line.used = true;
      // A line that came only after the next burst's end waited for later sound.
      if (!line || line.at > next) {
        waited++;
        delays.push(line ? (line.at - ends[i].at) / 1000 : Infinity);
      } else {
        delays.push((line.at - ends[i].at) / 1000);
      }
    }
    if (process.env.OSTREL_BENCH_TRACE)
      for (const e of ends) console.log(`end ${e.source} ${new Date(e.at).toISOString()}`);
    return { delays, waited };
  } finally {
    await h.close();
    await pulse.stop();
  }
}

const tmp = await mkdtemp(path.join(os.tmpdir(), "ostrel-speech-"));
try {
  const bursts = await makeBursts(tmp);
  const ends = bursts.map((b) => `${b.source} ${b.end.toFixed(1)}s`).join(", ");
  console.log(`bursts ending at: ${ends} (silence after each: ${GAPS_S.join(", ")} s)`);
  const programs: [string, string][] = [["ours", REAL_BRIDGE]];
  if (BEFORE) programs.push(["before", BEFORE]);
  for (const [name, program] of programs) {
    const all: number[] = [];
    let waited = 0;
    for (let r = 0; r < RUNS; r++) {
      const m = await measure(program, bursts);
      const shown = m.delays.map((d) => (Number.isFinite(d) ? d.toFixed(2) : "none"));
      console.log(`${name} run ${r + 1}: ${shown.join(" ")} s`);
      all.push(...m.delays);
      waited += m.waited;
    }
    const med = median(all);
    const worst = Math.max(...all);
    const verdict = (v: number, goal: number) => (v <= goal ? "met" : "NOT met");
    const worstText = Number.isFinite(worst) ? worst.toFixed(2) : "none";
    console.log(
      `${name}: end of speech to its line, median ${med.toFixed(2)} s (goal <= ${MEDIAN_GOAL_S} s) ` +
        `${verdict(med, MEDIAN_GOAL_S)}, worst ${worstText} s (goal <= ${WORST_GOAL_S} s) ` +
        `${verdict(worst, WORST_GOAL_S)}; ` +
        `lines that waited for later sound: ${waited} of ${all.length}; floor ${FLOOR_S} s + one recognition`,
    );
  }
} finally {
  await rm(tmp, { recursive: true, force: true });
}
