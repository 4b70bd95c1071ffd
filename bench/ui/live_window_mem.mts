// The live-transcript window's memory over a long feed of lines: the real program under Xvfb, its
// transcript window open, fed LINES "transcript" events at RATE a second through the native side
// (the bar's page emits them, so every window gets them as the shell delivers a recognised line),
// and beside it, in the same run, a plain WebKitGTK page (bench_webkit_page, 900×700) that appends
// the same entries as cards (badge, time of day, text), keeps the newest 1,500 and scrolls to the
// end after each: the floor. For each, the web process's resident memory (/proc) every 500 lines
// and 10 s after the last, and how long the page takes to answer once the feed has ended (a
// script that reads the count and whether the newest line is in view). Goal: the window's process
// grows by at most 30 MiB over the feed, its page answers within 2 s, and the last 500 lines cost
// no more than the 500 before them (the cost of a line does not grow with the lines shown).
//   cd ui && OSTREL_PROGRAM=<build>/ostrel OSTREL_PAGE_WINDOW=<build>/bench/bench_webkit_page \
//     node --import tsx ../bench/ui/live_window_mem.mts
// OSTREL_BENCH_LINES (default 2000) and OSTREL_BENCH_RATE (lines a second, default 20) change the
// feed; OSTREL_BENCH_ONLY=ours measures the program alone.
import { mkdirSync, writeFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { CALL, Inspected, startProgram } from "./remote_page.mts";
import { cpuSeconds, descendants, PageWindow, rssKiB, sleep, startXvfb } from "./procs.mts";

const PROGRAM = process.env.OSTREL_PROGRAM ?? "";
const WINDOW = process.env.OSTREL_PAGE_WINDOW ?? "";
const LINES = Number(process.env.OSTREL_BENCH_LINES ?? 2000);
const RATE = Number(process.env.OSTREL_BENCH_RATE ?? 20);
const STEP = 500;
const GROWTH_GOAL_MIB = 30;
const ANSWER_GOAL_MS = 2000;
if (!PROGRAM || !WINDOW) {
  console.error("set OSTREL_PROGRAM and OSTREL_PAGE_WINDOW");
  process.exit(2);
}

// The line `i` as the service's result; `now` its time stamp. Each line is new, as speech is.
const LINE = `{ text: "line " + i + " of the meeting: we went over the figures for the next quarter and agreed on the plan", source: i % 2 ? "system" : "mic", timestamp: now, is_final: true }`;
const lineOf = new Function("i", "now", `return ${LINE};`) as (i: number, now: number) => unknown;

interface Readings {
  /** Resident KiB before the feed, after every STEP lines, and 10 s after the last. */
  rss: number[];
  settled: number;
  answerMs: number;
  answer: unknown;
}

/** What the page answers once the feed has ended: its count and whether the newest line is in view. */
const ANSWER = (selector: string, last: string) => `
  const pane = document.querySelector(${JSON.stringify(selector)});
  const lines = [...pane.querySelectorAll("p")];
  const newest = lines[lines.length - 1];
  const r = newest ? newest.getBoundingClientRect() : null, p = pane.getBoundingClientRect();
  return { count: (document.querySelector("[data-count]") || {}).textContent || lines.length + " entries",
    newest: newest ? newest.textContent.startsWith(${JSON.stringify(last)}) : false,
    inView: !!r && r.bottom <= p.bottom + 1 && r.top >= p.top - 1 };`;

/** The program with its transcript window open; the bar's page feeds the lines. */
async function measureOurs(display: string): Promise<Readings> {
  const tmp = await mkdtemp(path.join(os.tmpdir(), "ostrel-live-window-"));
  // A speech model present, so the window shows the transcript and not the notice.
  mkdirSync(path.join(tmp, "data", "com.ostrel.recorder", "models"), { recursive: true });
  writeFileSync(path.join(tmp, "data", "com.ostrel.recorder", "models", "ggml-tiny.bin"), "");
  const { program, bar, port, close } = await startProgram(PROGRAM, display, tmp);
  try {
    await bar.run(`${CALL} await call("open_transcript_window"); return true;`);
    const win = await Inspected.open(port, "transcript");
    await win.until(`document.querySelector('.transcript-pane [data-count]')`);
    // The window's web process is the one that works while its page does (the setup window, which
    // a first run opens, and a spare that WebKit may start have one each too).
    const webs = descendants(program, "WebKitWebProces");
    const cpu = webs.map(cpuSeconds);
    await win.run(`const t = Date.now(); while (Date.now() - t < 1500); return true;`);
    const web = webs.map((p, i) => [p, cpuSeconds(p) - cpu[i]] as const).sort((a, b) => b[1] - a[1])[0][0];
    // An inspector connected to a page costs it memory and time of its own; the user has none.
    win.close();
    await sleep(5000);
    const rss = [rssKiB(web)];
    await bar.run(`${CALL} window.__fed = 0; window.__feed = setInterval(() => {
      const i = window.__fed++, now = Date.now();
      if (i >= ${LINES}) return clearInterval(window.__feed);
      call("plugin:event|emit", { event: "transcript", payload: ${LINE} });
    }, ${1000 / RATE}); return true;`);
    for (let n = STEP; n <= LINES; n += STEP) {
      await bar.until(`window.__fed >= ${n}`, (STEP / RATE) * 3 + 30);
      rss.push(rssKiB(web));
    }
    const t0 = performance.now();
    const again = await Inspected.open(port, "transcript", 600);
    const answer = await again.run(ANSWER(".transcript-pane", `line ${LINES - 1} `), 600);
    const answerMs = performance.now() - t0;
    again.close();
    await sleep(10000);
    return { rss, settled: rssKiB(web), answerMs, answer };
  } finally {
    await close();
  }
}

// The floor's page: the window's layout in plain elements, an entry appended per event as the
// shell delivers it (one function body with the event as its arguments).
const FLOOR_PAGE = `
  document.body.style.cssText = "margin:0;height:100vh;display:flex;background:#1c1c1e;color:#eee;font:14px system-ui,sans-serif";
  document.body.innerHTML = '<div class="pane" style="flex:1;overflow:auto;padding:24px"><div style="max-width:56rem;margin:0 auto">' +
    '<h2>Live Transcript</h2><span data-count>0 entries</span><div class="list"></div></div></div>';
  const pane = document.querySelector(".pane"), list = document.querySelector(".list"), count = document.querySelector("[data-count]");
  const time = new Intl.DateTimeFormat(undefined, { timeStyle: "medium" });
  let n = 0;
  window.__ostrelDispatchEvent = (name, p) => {
    if (name !== "transcript") return;
    const e = document.createElement("div");
    e.style.cssText = "margin:8px 0;padding:12px;border-radius:8px;background:#2c2c2e";
    e.innerHTML = '<span style="padding:2px 8px;border-radius:999px;background:' + (p.source === "mic" ? "#7c3aed" : "#059669") + '"></span> <span></span><p style="margin:4px 0 0"></p>';
    e.firstChild.textContent = p.source === "mic" ? "Microphone" : "System Audio";
    e.children[1].textContent = time.format(p.timestamp);
    e.lastChild.textContent = p.text;
    list.append(e);
    if (++n > 1500) { list.firstChild.remove(); n = 1500; }
    count.textContent = n + " entries";
    pane.scrollTop = pane.scrollHeight;
  };
  return true;`;

async function measureFloor(display: string): Promise<Readings> {
  const dir = await mkdtemp(path.join(os.tmpdir(), "ostrel-live-window-floor-"));
  writeFileSync(path.join(dir, "blank.html"), "<!doctype html><html><body></body></html>");
  const w = await PageWindow.open(WINDOW, [`file://${dir}/blank.html`, "900", "700"], display);
  try {
    const web = await w.webProcess();
    await w.run(FLOOR_PAGE);
    await sleep(5000);
    const rss = [rssKiB(web)];
    const t0 = Date.now();
    for (let i = 0; i < LINES; i++) {
      // Paced as ours: line i goes at its time, whatever the page's answers take.
      await sleep(Math.max(0, t0 + (i * 1000) / RATE - Date.now()));
      void w.run(`#event transcript ${JSON.stringify(lineOf(i, Date.now()))}`, 600);
      if ((i + 1) % STEP === 0) rss.push(rssKiB(web));
    }
    const a0 = performance.now();
    const answer = await w.run(ANSWER(".pane", `line ${LINES - 1} `), 600);
    const answerMs = performance.now() - a0;
    await sleep(10000);
    return { rss, settled: rssKiB(web), answerMs, answer };
  } finally {
    await w.close();
    await rm(dir, { recursive: true, force: true });
  }
}

const mib = (kib: number) => (kib / 1024).toFixed(1);
function report(name: string, r: Readings) {
  const steps = r.rss.map((k, i) => `${i * STEP}: ${mib(k)}`).join(", ");
  console.log(`${name.padEnd(6)} resident MiB at lines ${steps}; 10 s later ${mib(r.settled)}`);
  const grown = r.settled - r.rss[0];
  const last = r.rss[r.rss.length - 1] - r.rss[r.rss.length - 2], before = r.rss[r.rss.length - 2] - r.rss[r.rss.length - 3];
  console.log(`${"".padEnd(6)} grew ${mib(grown)} MiB; last ${STEP} lines ${mib(last)} MiB, the ${STEP} before ${mib(before)}; ` +
    `answered in ${r.answerMs.toFixed(0)} ms: ${JSON.stringify(r.answer)}`);
  return { grown, last, before };
}

async function sideBySide(display: string) {
  const floor = await measureFloor(display);
  const ours = await measureOurs(display);
  const f = report("floor", floor);
  const o = report("ours", ours);
  const ok = (b: boolean) => (b ? "met" : "NOT met");
  console.log(`growth: ours ${mib(o.grown)} MiB against the floor's ${mib(f.grown)} MiB (${(o.grown / Math.max(f.grown, 1)).toFixed(2)}x); ` +
    `goal <= ${GROWTH_GOAL_MIB} MiB: ${ok(o.grown <= GROWTH_GOAL_MIB * 1024)}`);
  console.log(`answer: ours ${ours.answerMs.toFixed(0)} ms against the floor's ${floor.answerMs.toFixed(0)} ms; goal <= ${ANSWER_GOAL_MS} ms: ${ok(ours.answerMs <= ANSWER_GOAL_MS)}`);
  // A line's cost does not grow with the lines shown: the last step no dearer than the one before
  // it, give or take a MiB of the heap's swing.
  console.log(`cost of a line: ours ${mib(o.last)} MiB for the last ${STEP} against ${mib(o.before)} before; ${ok(o.last <= o.before + 1024)}`);
}

const x = await startXvfb();
try {
  console.log(`${LINES} lines at ${RATE} a second (load ${os.loadavg()[0].toFixed(1)})`);
  if (process.env.OSTREL_BENCH_ONLY === "ours") report("ours", await measureOurs(x.display));
  else await sideBySide(x.display);
} finally {
  x.child.kill();
}
