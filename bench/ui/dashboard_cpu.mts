// The dashboard's cost in WebKitGTK under software rendering (Xvfb, no GPU): CPU time of the
// dashboard window's web process (utime + stime from /proc/<pid>/stat) while the page sits idle
// and in the seconds after each tab is opened, and the page-side time of a tab switch (from the
// click to the tab's rows in the page, and to the frame drawn with them, less the time its
// commands took to answer, so what the page adds to the bridge's time). Beside it: the CPU time
// of the web process's main thread over the switch (the page's work, whether or not a command
// was in flight meanwhile) and the times with the commands included.
// The page is the real one, served with the real bridge over a library of 2,000 recordings, in a
// plain WebKitGTK window (bench_webkit_page) with the program's WebKit settings and its
// script-message bridge, as the program's windows have; that window passes the commands on to the
// bridge program. The floor is the same window doing the same work the plainest way (the same
// commands, the rows grouped by local day and drawn as plain blocks of text under three plain
// buttons), measured the same way; runs of the two alternate.
//   cd ui && OSTREL_BRIDGE=<build>/tools/bridge/ostrel-bridge \
//     OSTREL_PAGE_WINDOW=<build>/bench/bench_webkit_page node --import tsx ../bench/ui/dashboard_cpu.mts
// OSTREL_BENCH_RUNS (default 3), OSTREL_BENCH_COUNT (default 2000), OSTREL_BENCH_IDLE_S (the idle time
// measured, default 20), OSTREL_BENCH_IDLE_AFTER_S (from how long after the page is at rest, default
// 15), OSTREL_BENCH_TRANSCRIPT_KB (default 36) and OSTREL_BENCH_SETTLE_S (the window after a click that is counted, default 4)
// change the run; OSTREL_BENCH_THREADS=1 prints, for each step, the web process's threads that
// used CPU, its CPU over time, and when the commands were in flight (name and answer size) and
// how many elements the page holds. OSTREL_BENCH_TABS (comma-separated, from Home) changes the
// order of the openings, OSTREL_BENCH_STYLE adds a style sheet to our page (to try a change of
// look without a build), OSTREL_BENCH_PERF=<folder> records the idle time and each opening with perf (call graphs),
// OSTREL_PAGE_FEATURES switches WebKit features in both windows ("-Name,+Name"), and
// OSTREL_PAGE_COMPOSITING=1 has both composite as WebKitGTK does by default, also with software GL
// (the program's windows draw without compositing there). Each opening also prints the CPU of the
// window's own process, which shows what the web process drew.
import { spawn, type ChildProcess } from "node:child_process";
import { readFileSync } from "node:fs";
import { cpuSeconds, PageWindow, sleep, startXvfb, threadSeconds } from "./procs.mts";
import { Harness, REAL_BRIDGE } from "../../ui/tests/support/harness";
import { Library } from "../../ui/tests/support/library";

const COUNT = Number(process.env.OSTREL_BENCH_COUNT ?? 2000);
const RUNS = Number(process.env.OSTREL_BENCH_RUNS ?? 3);
const SETTLE_S = Number(process.env.OSTREL_BENCH_SETTLE_S ?? 4);
const TRANSCRIPT_KB = Number(process.env.OSTREL_BENCH_TRANSCRIPT_KB ?? 36);
const IDLE_S = Number(process.env.OSTREL_BENCH_IDLE_S ?? 20);
// Idle is measured from this long after the page came to rest: in its first seconds it still hands
// start-up memory back (JavaScriptCore's scavenger) and the dashboard probes for a running recording.
const IDLE_AFTER_S = Number(process.env.OSTREL_BENCH_IDLE_AFTER_S ?? 15);
const WINDOW = process.env.OSTREL_PAGE_WINDOW ?? "";
// The goals: CPU-seconds to open a tab, share of a core while idle, page-side milliseconds of a switch.
const OPEN_GOAL_S = 0.3;
const IDLE_GOAL_PCT = 1;
const SWITCH_GOAL_MS = 30;
if (!REAL_BRIDGE || !WINDOW) {
  console.error("set OSTREL_BRIDGE to the bridge program and OSTREL_PAGE_WINDOW to bench_webkit_page");
  process.exit(2);
}



/** CPU milliseconds the process's main thread has used, to the nanosecond (schedstat's time on CPU). */
function mainThreadMs(pid: number): number {
  return Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ")[0]) / 1e6;
}

/** The threads that used CPU between two readings, busiest first. */
function threadDelta(a: Map<string, number>, b: Map<string, number>): string {
  return [...b]
    .map(([k, v]) => [k, v - (a.get(k) ?? 0)] as const)
    .filter(([, d]) => d > 0)
    .sort((x, y) => y[1] - x[1])
    .map(([k, d]) => `${k} ${d.toFixed(2)}`)
    .join(", ");
}
const SHOW_THREADS = process.env.OSTREL_BENCH_THREADS === "1";

/** CPU-seconds between two readings spent drawing the window: Mesa's llvmpipe rasterizer threads,
 * WebKit's compositor thread and its Skia painting workers, which any page pays for what it shows. */
function drawingSeconds(a: Map<string, number>, b: Map<string, number>): number {
  let sum = 0;
  for (const [k, v] of b) if (/^(llvmpipe|eadedCompositor|SkiaGPUWorker|SkiaCPUWorker)/.test(k)) sum += v - (a.get(k) ?? 0);
  return sum;
}




// In the page: a record of every command's time in flight (through the script-message handler, as
// in the program), and a function that clicks a tab and
// answers when its rows are in the page and when the frame with them is drawn, each less the time
// spent waiting for the commands' answers before the rows were there. The window holds the handler
// it times: WebKit may otherwise collect that wrapper and hand the page a new one without the timing
// (the floor, which keeps no reference of its own, had its reads go uncounted so).
const INSTRUMENT = `
  const w = window;
  w.__trips = [];
  const handler = (w.__ostrelHandler = w.webkit.messageHandlers.ostrel);
  const post = handler.postMessage;
  handler.postMessage = function (call) {
    const t = performance.now();
    const p = post.call(this, call);
    p.then((a) => w.__trips.push([t, performance.now(), call.cmd, String(a).length]), () => {});
    return p;
  };
  w.__switch = async (tab, shown) => {
    w.__trips = [];
    let dom = 0;
    const seen = new Promise((resolve) => {
      const check = () => { if (!dom && shown()) { dom = performance.now(); mo.disconnect(); resolve(); } };
      const mo = new MutationObserver(check);
      mo.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      w.__check = check;
    });
    const t0 = performance.now();
    document.querySelector('[data-tab="' + tab + '"]').click();
    w.__check();
    let late;
    await Promise.race([seen, new Promise((_, fail) => { late = setTimeout(() => fail(new Error("the tab " + tab + " did not show")), 20000); })]);
    clearTimeout(late);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const drawn = performance.now();
    let waited = 0, end = t0;
    for (const [a, b] of [...w.__trips].sort((x, y) => x[0] - y[0])) {
      const s = Math.max(a, end), e = Math.min(b, dom);
      if (e > s) { waited += e - s; end = e; }
    }
    return {
      dom: dom - t0 - waited, drawn: drawn - t0 - waited, domWall: dom - t0, drawnWall: drawn - t0,
      trips: w.__trips.map(([a, b, c, n]) => [Math.round(a - t0), Math.round(b - t0), c, n]),
      nodes: document.getElementsByTagName("*").length,
      rows: document.querySelectorAll(".content-panel .row").length,
    };
  };
  return true;`;

// What each tab shows once it is open, checked in the page.
const SHOWN: Record<string, string> = {
  recordings: `() => document.querySelector(".content-panel .row[data-id]")?.dataset.id === "rec_00001" && !document.querySelector(".placeholders")`,
  favorites: `() => document.querySelector(".favorites-heading") && document.querySelector(".content-panel .row[data-id]")?.dataset.id === "rec_00097" && !document.querySelector(".placeholders")`,
  home: `() => !!document.querySelector(".coming-soon")`,
};
// From the Home tab the dashboard opens on, each list tab and back, twice.
const TABS = process.env.OSTREL_BENCH_TABS ? process.env.OSTREL_BENCH_TABS.split(",") : ["recordings", "favorites", "home", "recordings", "favorites", "home"];

// The floor: the same window, on a document of the bridge's origin, with three plain buttons and a
// scrolling panel of the list's place and size. A click does the tab's work the plainest way: asks
// the bridge for the tab's rows with the page's own command, groups them by local day as the page
// does (Today, Yesterday, This Week, This Month, then months) and draws as many of them as the page
// drew, each a plain text block (the title and a time line) under its group's heading. It has the
// page's scroll bars (style.css) and reads the recording status every second as every window of the
// page does.
const SCROLLBARS = readFileSync(new URL("../../ui/src/style.css", import.meta.url), "utf8")
  .split("\n")
  .filter((l) => l.startsWith("::-webkit-scrollbar"))
  .join(" ");
const FLOOR_PAGE = `
  document.head.insertAdjacentHTML("beforeend", "<style>" + ${JSON.stringify(SCROLLBARS)} + "</style>");
  document.body.style.font = "13px system-ui, sans-serif";
  document.body.innerHTML = '<nav style="position:fixed;left:0;top:44px;width:170px">' +
    ["home", "recordings", "favorites"].map((t) => '<button data-tab="' + t + '">' + t + '</button>').join("") +
    '</nav><section class="content-panel" style="position:fixed;left:182px;top:84px;right:21px;bottom:5px;overflow:auto"></section>';
  const panel = document.querySelector(".content-panel");
  const call = async (cmd, args) => {
    const r = JSON.parse(await window.webkit.messageHandlers.ostrel.postMessage({ cmd, args }));
    if (!r.ok) throw new Error(r.error);
    return r.value;
  };
  const esc = (t) => String(t).replace(/[&<>"]/g, (c) => "&#" + c.charCodeAt(0) + ";");
  const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
  const day = (x) => x.getFullYear() * 400 + x.getMonth() * 32 + x.getDate();
  const draw = (list, n) => {
    const now = new Date();
    const today = day(now), yesterday = day(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
    const group = (d) => {
      const k = day(d);
      if (k === today) return "Today";
      if (k === yesterday) return "Yesterday";
      if (d > now - 7 * 86400000) return "This Week";
      if (d > now - 30 * 86400000) return "This Month";
      return MONTHS[d.getMonth()] + " " + d.getFullYear();
    };
    const groups = new Map();
    for (const r of list) {
      const d = new Date(r.created_at);
      const g = group(d);
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push([r, d]);
    }
    let html = "";
    for (const [g, items] of groups) {
      if (n <= 0) break;
      html += "<h4>" + g + " (" + items.length + ")</h4>";
      for (const [r, d] of items.slice(0, n)) {
        html += '<div class="row" data-id="' + esc(r.id) + '" style="height:52px">' + esc(r.title) + "<br>" +
          Math.floor((r.duration || 0) / 60) + " min · " + (d.getHours() % 12 || 12) + ":" + String(d.getMinutes()).padStart(2, "0") + "</div>";
      }
      n -= items.length;
    }
    return html;
  };
  const shown = { recordings: ROWS_ALL, favorites: ROWS_FAV };
  setInterval(() => call("get_recording_status", {}), 1000);
  for (const b of document.querySelectorAll("[data-tab]")) b.onclick = async () => {
    const t = b.dataset.tab;
    if (t === "home") return void (panel.innerHTML = '<div class="coming-soon">Coming Soon</div>');
    const list = t === "favorites" ? await call("get_favorite_recordings", { summary: true })
      : await call("list_recordings", { limit: 100, offset: 0, summary: true });
    panel.innerHTML = (t === "favorites" ? '<h3 class="favorites-heading">Favorites</h3>' : "") + draw(list, shown[t]);
  };
  return true;`;

interface Sample {
  /** CPU-seconds of each opening of a tab, in order: the first one is the cold one. */
  open: Record<string, number[]>;
  /** The part of each of them spent drawing the window (see drawingSeconds). */
  drawing: Record<string, number[]>;
  /** CPU-seconds of the window's own process (the UI side, which shows what the web process drew) over the same time. */
  window: Record<string, number[]>;
  idlePct: number;
  /** Recording-status reads answered while idle (each window reads it once a second). */
  idleReads: number;
  /** Page-side milliseconds of each switch to its rows in the page, and to the frame drawn. */
  dom: number[];
  drawn: number[];
  /** CPU milliseconds of the web process's main thread (where the page's script, style, layout and
   * painting run) from the click to the frame drawn, waiting not counted. */
  mainCpu: number[];
  /** The same two, commands' time included: what the user waits for. */
  domWall: number[];
  drawnWall: number[];
  rows: Record<string, number>;
}

/** One run: open the window, wait for its page, measure it idle, then open each tab in turn. */
async function measure(base: string, path: string, display: string, setup: string, floor: boolean): Promise<Sample> {
  const w = await PageWindow.open(WINDOW, [base + path, "900", "650", `${base}/invoke`, floor ? "floor" : "dashboard"], display);
  const who = floor ? "floor" : "ours";
  try {
    const pid = await w.webProcess();
    if (floor) await w.run(setup);
    await w.run(INSTRUMENT);
    if (!floor && process.env.OSTREL_BENCH_STYLE)
      await w.run(`document.head.insertAdjacentHTML("beforeend", "<style>" + ${JSON.stringify(process.env.OSTREL_BENCH_STYLE)} + "</style>"); return true;`);
    // The dashboard drawn first; then until its web process rests.
    if (!floor)
      await w.run(`const t = Date.now(); while (!document.querySelector(".sidebar-favorite")) {
        if (Date.now() - t > 20000) throw new Error("no dashboard"); await new Promise((r) => setTimeout(r, 20)); } return true;`);
    await quiet(pid);
    await sleep(IDLE_AFTER_S * 1000);
    await w.run("window.__trips = []; return true;");
    const idlePerf = await startPerf(pid, who, "idle");
    const idle0 = cpuSeconds(pid);
    let threads = threadSeconds(pid);
    await sleep(IDLE_S * 1000);
    const idlePct = ((cpuSeconds(pid) - idle0) / IDLE_S) * 100;
    await stopPerf(idlePerf);
    const calls = await w.run<string[]>("return window.__trips.map((t) => t[2]);");
    const idleReads = calls.filter((c) => c === "get_recording_status").length;
    if (SHOW_THREADS) {
      const counts = new Map<string, number>();
      for (const c of calls) counts.set(c, (counts.get(c) ?? 0) + 1);
      console.log(`  ${who} idle: ${threadDelta(threads, threadSeconds(pid))}; commands ${[...counts].map(([c, n]) => `${c} ×${n}`).join(", ")}`);
    }
    const sample: Sample = { open: {}, drawing: {}, window: {}, idlePct, idleReads, dom: [], drawn: [], mainCpu: [], domWall: [], drawnWall: [], rows: {} };
    for (const tab of TABS) {
      await quiet(pid);
      // perf's own work in the process is counted too: its figures are for where the time goes.
      const perf = await startPerf(pid, who, `${tab}-${sample.dom.length}`);
      const before = cpuSeconds(pid);
      const windowBefore = cpuSeconds(w.child.pid!);
      threads = threadSeconds(pid);
      const main0 = mainThreadMs(pid);
      const t = await w.run<{ dom: number; drawn: number; domWall: number; drawnWall: number; rows: number; trips: (number | string)[][]; nodes: number }>(
        `return await window.__switch("${tab}", ${SHOWN[tab]});`,
      );
      sample.mainCpu.push(mainThreadMs(pid) - main0);
      const timeline: string[] = [];
      for (let i = 0, last = cpuSeconds(pid); i < SETTLE_S * 4; i++) {
        await sleep(250);
        const now = cpuSeconds(pid);
        timeline.push(((now - last) * 100).toFixed(0));
        last = now;
      }
      (sample.open[tab] ??= []).push(cpuSeconds(pid) - before);
      (sample.drawing[tab] ??= []).push(drawingSeconds(threads, threadSeconds(pid)));
      (sample.window[tab] ??= []).push(cpuSeconds(w.child.pid!) - windowBefore);
      await stopPerf(perf);
      sample.dom.push(t.dom);
      sample.drawn.push(t.drawn);
      sample.domWall.push(t.domWall);
      sample.drawnWall.push(t.drawnWall);
      sample.rows[tab] = t.rows;
      if (SHOW_THREADS) {
        console.log(`  ${who} ${tab}: rows after ${t.dom.toFixed(0)} ms, drawn after ${t.drawn.toFixed(0)} ms (page side), ` +
          `main thread ${sample.mainCpu.at(-1)!.toFixed(1)} ms CPU; ` +
          `commands ${t.trips.map((x) => x.join("-")).join(" ")} ms from the click; ${t.nodes} elements`);
        console.log(`    ${threadDelta(threads, threadSeconds(pid))}`);
        console.log(`    CPU per 250 ms (centiseconds): ${timeline.join(" ")}`);
      }
    }
    return sample;
  } finally {
    await w.close();
  }
}

/** With OSTREL_BENCH_PERF, perf recording `pid` (call graphs) into <folder>/<who>-<step>.data,
 * given 300 ms to attach. */
async function startPerf(pid: number, who: string, step: string): Promise<ChildProcess | null> {
  const dir = process.env.OSTREL_BENCH_PERF;
  if (!dir) return null;
  const perf = spawn("perf", ["record", "-q", "-F", "1000", "--call-graph", "dwarf,16384", "-p", String(pid), "-o", `${dir}/${who}-${step}.data`], {
    stdio: "ignore",
  });
  await sleep(300);
  return perf;
}

async function stopPerf(perf: ChildProcess | null): Promise<void> {
  if (!perf) return;
  perf.kill("SIGINT");
  await new Promise((r) => perf.once("exit", r));
}

/** Waits (at most 15 s) until the process uses under 2% of a core over half a second. */
async function quiet(pid: number): Promise<void> {
  for (let i = 0; i < 30; i++) {
    const a = cpuSeconds(pid);
    await sleep(500);
    if (cpuSeconds(pid) - a < 0.011) return;
  }
}

const range = (xs: number[], digits: number) => {
  const lo = Math.min(...xs), hi = Math.max(...xs);
  return lo.toFixed(digits) === hi.toFixed(digits) ? lo.toFixed(digits) : `${lo.toFixed(digits)}–${hi.toFixed(digits)}`;
};
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
/** Ours and the floor as ranges, the ratio of their medians, and the goal against our worst. */
const line = (name: string, ours: number[], floor: number[], digits: number, unit: string, goal: number | null) => {
  const f = median(floor);
  const ratio = f > 0 ? `${(median(ours) / f).toFixed(1)}x` : "n/a";
  const verdict = goal === null ? "(no goal)" : `goal <= ${goal} ${unit}: ${Math.max(...ours) <= goal ? "met" : "NOT met"}`;
  console.log(
    `${name.padEnd(40)} ours ${range(ours, digits).padStart(11)}  floor ${range(floor, digits).padStart(11)} ${unit.padEnd(5)}  ` +
      `${ratio.padStart(5)} the floor   ${verdict}`,
  );
};

const xvfb = await startXvfb();
const h = await Harness.open({ browser: false });
try {
  const lib = new Library(h.dataDir);
  await lib.ready();
  // Eight minutes apart, one in ninety-seven a favourite, each with a transcript of about
  // TRANSCRIPT_KB (the lists ask for rows without it; the database still reads it).
  lib.seedMany(
    COUNT,
    `printf('[Mic] we talked about item %d\n', i) ||
       replace(hex(zeroblob(${Math.round((TRANSCRIPT_KB * 1024) / 40)})), '00', '[System] and agreed on the next steps' || char(10))`,
  );
  const ours: Sample[] = [];
  const floors: Sample[] = [];
  for (let run = 0; run < RUNS; run++) {
    const s = await measure(h.base, "/", xvfb.display, "", false);
    ours.push(s);
    // The floor draws as many rows as the page drew for the same tab.
    const setup = FLOOR_PAGE.replace("ROWS_ALL", String(s.rows.recordings)).replace("ROWS_FAV", String(s.rows.favorites));
    // A path the bridge does not serve: a small document of its origin.
    floors.push(await measure(h.base, "/floor", xvfb.display, setup, true));
  }
  const all = (xs: Sample[], f: (s: Sample) => number[]) => xs.flatMap(f);
  console.log(`recordings: ${COUNT}, ${RUNS} runs of ours and the floor interleaved; CPU of the window's web process under software rendering`);
  console.log(
    `rows drawn: Recordings ${ours[0].rows.recordings}, Favorites ${ours[0].rows.favorites}; each opening counts the ${SETTLE_S} s after its click; ` +
      `transcripts of ${TRANSCRIPT_KB} KB`,
  );
  line("idle (share of a core)", all(ours, (s) => [s.idlePct]), all(floors, (s) => [s.idlePct]), 1, "%", IDLE_GOAL_PCT);
  console.log(
    `  over ${IDLE_S} s from ${IDLE_AFTER_S} s after the page came to rest; status reads answered meanwhile: ours ` +
      `${ours.map((s) => s.idleReads).join(", ")}, floor ${floors.map((s) => s.idleReads).join(", ")}`,
  );
  // Only the tabs this run opened (OSTREL_BENCH_TABS can leave some out).
  const opened = (tabs: string[]) => tabs.filter((t) => TABS.includes(t));
  for (const tab of opened(["recordings", "favorites", "home"]))
    line(`opening ${tab}`, all(ours, (s) => s.open[tab]), all(floors, (s) => s.open[tab]), 2, "CPU-s", OPEN_GOAL_S);
  // Where the limit lies: a tab's first opening in a window pays for the page's code run for the
  // first time (JavaScriptCore parses, interprets and compiles it) and for first-time font and
  // glyph work; later openings show what is left. Drawing the window under llvmpipe is paid by any
  // page for the area it changes.
  console.log("by opening (each window's first opening of a tab is cold):");
  for (const tab of opened(["recordings", "favorites"])) {
    line(`  ${tab}, first opening`, ours.map((s) => s.open[tab][0]), floors.map((s) => s.open[tab][0]), 2, "CPU-s", OPEN_GOAL_S);
    if (ours[0].open[tab].length > 1)
      line(`  ${tab}, later openings`, all(ours, (s) => s.open[tab].slice(1)), all(floors, (s) => s.open[tab].slice(1)), 2, "CPU-s", OPEN_GOAL_S);
    line(`    of which drawing the window`, all(ours, (s) => s.drawing[tab]), all(floors, (s) => s.drawing[tab]), 2, "CPU-s", null);
    line(`    window's own process besides`, all(ours, (s) => s.window[tab]), all(floors, (s) => s.window[tab]), 2, "CPU-s", null);
  }
  line("tab switch to its rows, page side", all(ours, (s) => s.dom), all(floors, (s) => s.dom), 0, "ms", SWITCH_GOAL_MS);
  line("tab switch to its frame, page side", all(ours, (s) => s.drawn), all(floors, (s) => s.drawn), 0, "ms", null);
  line("  its main thread's CPU to the frame", all(ours, (s) => s.mainCpu), all(floors, (s) => s.mainCpu), 0, "ms", null);
  line("  click to its rows, commands included", all(ours, (s) => s.domWall), all(floors, (s) => s.domWall), 0, "ms", null);
  line("  click to its frame, commands included", all(ours, (s) => s.drawnWall), all(floors, (s) => s.drawnWall), 0, "ms", null);
} finally {
  await h.close();
  xvfb.child.kill();
}
