// What the program costs while it sits idle with only the bar shown: the real program under Xvfb
// with a private PulseAudio server, a user whose setup is done (a speech model in place), its
// share of a core over WINDOW_S seconds summed over its process and every child (the web and
// network processes of WebKit), beside the floor: an empty WebKitGTK window (bench_webkit_floor)
// with its own children, measured the same way. Runs of the two alternate; each side is measured
// from SETTLE_S seconds after its first render.
//   cd ui && OSTREL_PROGRAM=<build>/ostrel OSTREL_FLOOR_WINDOW=<build>/bench/bench_webkit_floor \
//     node --import tsx ../bench/ui/idle_cost.mts
// OSTREL_BENCH_RUNS (default 3), OSTREL_BENCH_WINDOW_S (default 120) and OSTREL_BENCH_SETTLE_S
// (default 20) change the run; OSTREL_BENCH_THREADS=1 prints, for each side, the threads that
// used CPU or woke up (voluntary switches) in the window, by process, which shows what wakes it.
// Notes from the runs (December 2026, 15 shared cores):
// - Before, one 60 s pair at load 37: 0.78 % against 0.13 %. Two things woke the idle program that
//   no plain window has. The meeting-detection pass every 3 s cost 6.5 ms of CPU (detection_bench):
//   every process's name read again (/proc/N/comm, and /proc/N/cmdline for names of 15 bytes) and
//   a new PulseAudio connection each pass (client.conf, the cookie, the handshake); with names kept
//   by process and one subscribed connection, 0.8-1.3 ms, most of it the listing of /proc (about
//   400 processes here). And WebKit's allocator (libpas) scavenger, which wakes every 100 ms while
//   anything has been freed and walks every thread's cache (the sched_yield calls): the page's
//   status read once a second kept it at 9-10 wakes a second in the program and in the bar's web
//   process; paced at once a second (shell/web_scavenger.h), 1.
// - After, 3 pairs of 120 s, load 25-58: 0.375-0.508 % against 0.083-0.108 % (4.6x; goal 0.15 %
//   not met). The floor is mostly WebKit's own reading of /proc/self/smaps every 30 s, which ours
//   does too. What is left of ours: the program 0.20-0.25 % (its main thread answering the status
//   read, the detection pass's /proc listing and X queries), the web process 0.18-0.26 % (the
//   status read's timer, call and answer, about 3 wakes a second, and the eden collections their
//   garbage brings, with new HeapHelper threads every few seconds). The status read once a second
//   is the page's own loop and stays.
// - Then, on a quieter machine, pinned to 3 cores: as it stood, 0.366 % against 0.050 % (one 60 s
//   pair, load 24). Three changes: the status read is answered on the thread it arrives on while
//   nothing holds the state (before, a trip to a runtime worker for the lock and back to the main
//   loop: the runtime's threads went from 16-20 ms a minute to 5-6); the detection pass keeps one X
//   connection (before, connect, authentication and setup every 3 s); the web processes measure
//   their memory every 120 s instead of 30 s (the whole of /proc/self/smaps each time, about a
//   quarter of the bar's web process: 0.150 % to 0.117 % in 60 s pairs). Measured and left alone:
//   the scavenger at 4 s instead of 1 s (no difference beyond the noise).
// - After, 3 pairs of 120 s, load 8-17: 0.350-0.433 % against 0.067-0.100 % (5.2x; one more pair
//   at load 6, 0.291 % against 0.067 %). Goal not met; the pairs swing with the machine's load by
//   as much as the changes gain, the floor too (0.050 % to 0.100 %). Where the rest
//   goes (perf and the threads' figures): in the program, the detection pass about 0.06 % (two
//   thirds of it the kernel's listing of /proc and the processes' name files, 300 processes here),
//   the main thread about 0.045 % (WebKit's side of each script message: the call turned into
//   JavaScript values in a context of the UI process and the answer serialised back, beside our
//   own handler), WebKit's IPC thread 0.017 % and its memory monitor 0.010 % (as the floor's); in
//   the web process, 0.09 % beyond the empty window's: the 1 Hz timer, the message, its answer and
//   the promise, about 3 wakes a second, and the allocator and collector work their garbage
//   brings. WebKit's own cost of the required once-a-second round trip is most of what is left: a
//   plain bench_webkit_page answering every call at once (OSTREL_PAGE_ANSWER) and polling once a
//   second cost 0.43-0.45 % against 0.08-0.10 % for the empty window (two 60 s pairs; its
//   allocator not paced).
// - A side now and then ends as it starts, having written nothing (three starts in about twenty
//   here, the empty window's as well as the program's, after a 120 s window of the other); the
//   run then stops and says how the side ended.
// - Then, per thread (schedstat) with perf, pinned to 3 cores: of the program's main thread, about
//   40 % was WebKit's script message with reply (the call made JavaScript values in a context of the
//   program's own, turned back into JSON by our handler, the answer a JavaScript string serialised
//   back), a third our handler (the strict parse, the origin checks, the command) and the rest the
//   main loop's wake. The calls now go as WebKit user messages from the web process extension
//   (`__ostrelCall`: the call's JSON text and the frame's address, the answer's text back), answered
//   by the same code. 2000 status calls in a loop (the shell's test program), 3 rounds: the main
//   thread 400-790 us a call through the handler against 205-450 us, the whole program 505-930
//   against 290-575, the page's process 345-500 against 270-385; idle, old and new alternating (3
//   pairs of 90 s): the program's "ostrel" threads 114-124 ms against 95-112 ms, the whole
//   0.322-0.366 % against 0.311-0.333 %. And the allocator's scavenger at 5 s instead of 1 s: at 1 s
//   its thread cost 8.5 ms a minute in the program and 11-15 ms in the bar's web process (each wake
//   walks every thread's cache, whatever was freed), at 5 s 1.8 and 4.7 ms. Measured and left alone:
//   a single collector thread in the web process (JSC's numberOfGCMarkers 1: no HeapHelper threads,
//   the same marking on the main thread, the same total); the collections themselves are a few a
//   minute of 3-6 ms.
// - After, 120 s pairs, load 2 and 18: 0.341 % and 0.358 % against 0.083 % and 0.075 % (4.1x and
//   4.8x; each time the program's next start hung before GTK was up, as above, so two pairs, not
//   three). Goal not met, and the figures swing with the machine (the empty window's web process 25
//   ms a minute in one window, 35 in the next). Where the rest goes, a minute of it, beside the
//   empty window's (PressureMonitor and the memory check in both): in the program, the detection
//   pass 35-41 ms on the blocking pool (three quarters in the kernel: the listing of /proc and the
//   name files of new processes, which this shared machine starts by the hundred; 0.44 ms a pass in
//   detection_bench, 2-2.7 ms in place, cold), the main thread 23-24 ms (the status read's wake,
//   WebKit's hand-over of the reply to its IPC thread, about a third of it, and our handler),
//   WebKit's IPC thread 12-15 ms, the runtime 5 ms; in the bar's web process, its main thread 50-70
//   ms against 25-35 (the 1 Hz timer, the call and its promise, the answer; WebKit's own code,
//   without symbols here), its IPC thread 12-17 ms. What is left of the required round trip is
//   WebKit's: four thread wakes a second across the two processes and their IPC threads.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { PulseServer } from "../../ui/tests/support/pulse";
import { sleep, startXvfb, within } from "./procs.mts";

const PROGRAM = process.env.OSTREL_PROGRAM ?? "";
const FLOOR = process.env.OSTREL_FLOOR_WINDOW ?? "";
const RUNS = Number(process.env.OSTREL_BENCH_RUNS ?? 3);
const WINDOW_S = Number(process.env.OSTREL_BENCH_WINDOW_S ?? 120);
const SETTLE_S = Number(process.env.OSTREL_BENCH_SETTLE_S ?? 20);
const THREADS = process.env.OSTREL_BENCH_THREADS === "1";
// The goal: the program and its children together, as a share of one core.
const GOAL_PCT = 0.15;
if (!PROGRAM || !FLOOR) {
  console.error("set OSTREL_PROGRAM to the program and OSTREL_FLOOR_WINDOW to bench_webkit_floor");
  process.exit(2);
}

const TICK = 100; // clock ticks per second of /proc (USER_HZ)

interface Proc {
  pid: number;
  ppid: number;
  comm: string;
  cpu: number; // CPU-seconds of the whole process, its ended threads included
}

function readProc(pid: number): Proc | null {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { pid, ppid: Number(f[1]), comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), cpu: (Number(f[11]) + Number(f[12])) / TICK };
  } catch {
    return null;
  }
}

/** `root` and every process below it. */
function tree(root: number): Proc[] {
  const all = readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map((d) => readProc(Number(d))).filter((p): p is Proc => p !== null);
  const out: Proc[] = [];
  const add = (pid: number) => {
    for (const p of all) if (p.pid === pid || p.ppid === pid) if (!out.includes(p)) (out.push(p), p.pid !== pid && add(p.pid));
  };
  add(root);
  return out;
}

interface ThreadReading {
  name: string;
  cpu: number; // nanoseconds on CPU (schedstat)
  woke: number; // voluntary context switches
}

/** Each thread of a process by id. */
function threads(pid: number): Map<number, ThreadReading> {
  const out = new Map<number, ThreadReading>();
  try {
    for (const t of readdirSync(`/proc/${pid}/task`)) {
      try {
        const name = readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim();
        const cpu = Number(readFileSync(`/proc/${pid}/task/${t}/schedstat`, "utf8").split(" ")[0]);
        const woke = Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/task/${t}/status`, "utf8"))?.[1] ?? 0);
        out.set(Number(t), { name, cpu, woke });
      } catch {
        // ended meanwhile
      }
    }
  } catch {
    // the process ended
  }
  return out;
}

/** The threads that ran or woke between two readings, busiest first, and how many were new. */
function threadDelta(a: Map<number, ThreadReading>, b: Map<number, ThreadReading>, seconds: number): string {
  const rows: string[] = [];
  let fresh = 0;
  const byName = new Map<string, { cpu: number; woke: number; n: number }>();
  for (const [tid, t] of b) {
    const before = a.get(tid);
    if (!before) fresh++;
    const cpu = t.cpu - (before?.cpu ?? 0), woke = t.woke - (before?.woke ?? 0);
    if (cpu <= 0 && woke <= 0) continue;
    const s = byName.get(t.name) ?? { cpu: 0, woke: 0, n: 0 };
    byName.set(t.name, { cpu: s.cpu + cpu, woke: s.woke + woke, n: s.n + 1 });
  }
  for (const [name, s] of [...byName].sort((x, y) => y[1].cpu - x[1].cpu))
    rows.push(`${name}${s.n > 1 ? ` x${s.n}` : ""} ${(s.cpu / 1e6).toFixed(0)} ms ${(s.woke / seconds).toFixed(1)}/s`);
  return `${rows.join(", ")}${fresh ? `; ${fresh} threads new in the window` : ""}`;
}

interface Side {
  name: string;
  child: ChildProcess;
  log: string;
  marker: string;
  dir: string;
}

async function start(name: string, argv: string[], env: Record<string, string>, marker: string): Promise<Side> {
  const dir = await mkdtemp(path.join(os.tmpdir(), `ostrel-idle-${name}-`));
  const log = path.join(dir, "out.log");
  writeFileSync(log, "");
  const quoted = argv.map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(" ");
  const child = spawn("sh", ["-c", `exec ${quoted} >'${log}' 2>&1`], { env: { ...process.env, ...env, HOME: dir }, stdio: "ignore", detached: true });
  for (let i = 0; !readFileSync(log, "utf8").includes(marker); i++) {
    if (i > 1200 || child.exitCode !== null) {
      const said = readFileSync(log, "utf8").slice(-2000); // read before stop removes the folder
      await stop({ name, child, log, marker, dir });
      throw new Error(`${name} never rendered (exit ${child.exitCode ?? child.signalCode ?? "none"}): ${said}`);
    }
    await sleep(100);
  }
  return { name, child, log, marker, dir };
}

async function stop(s: Side): Promise<void> {
  const ended = new Promise((r) => (s.child.exitCode !== null || s.child.signalCode !== null ? r(null) : s.child.once("exit", r)));
  try {
    process.kill(-s.child.pid!, "SIGTERM");
  } catch {
    // already gone
  }
  await Promise.race([ended, sleep(10000)]);
  try {
    process.kill(-s.child.pid!, "SIGKILL");
  } catch {
    // the whole group has ended
  }
  await rm(s.dir, { recursive: true, force: true });
}

/** Share of a core (%) of the side's process tree over the window, and its processes apart. */
async function measure(s: Side, rootComm: string): Promise<{ total: number; parts: string; threads: string[] }> {
  await sleep(SETTLE_S * 1000);
  const root = tree(s.child.pid!).find((p) => p.comm.startsWith(rootComm));
  if (!root) throw new Error(`${s.name}: no process ${rootComm}`);
  const before = tree(root.pid);
  const tBefore = new Map(before.map((p) => [p.pid, threads(p.pid)]));
  const t0 = Date.now();
  await sleep(WINDOW_S * 1000);
  const seconds = (Date.now() - t0) / 1000;
  const after = tree(root.pid);
  const share = (p: Proc) => (100 * (p.cpu - (before.find((q) => q.pid === p.pid)?.cpu ?? 0))) / seconds;
  const total = after.reduce((a, p) => a + share(p), 0);
  const parts = after.map((p) => `${p.comm} ${share(p).toFixed(3)}`).join(", ");
  const lines = THREADS ? after.map((p) => `    ${p.comm}: ${threadDelta(tBefore.get(p.pid) ?? new Map(), threads(p.pid), seconds)}`) : [];
  return { total, parts, threads: lines };
}

const x = await startXvfb();
const pulse = await within(30000, "the sound server's start", PulseServer.start());
const ours: number[] = [];
const floors: number[] = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const load = os.loadavg()[0].toFixed(1);
    const floor = await start("floor", [FLOOR], { DISPLAY: x.display }, "first_render_ms");
    let f;
    try {
      f = await measure(floor, "bench_webkit_fl");
    } finally {
      await stop(floor);
    }
    // A user whose setup is done: a speech model in place, the sound server and the display reachable.
    const data = await mkdtemp(path.join(os.tmpdir(), "ostrel-idle-data-"));
    mkdirSync(path.join(data, "data", "com.ostrel.recorder", "models"), { recursive: true });
    writeFileSync(path.join(data, "data", "com.ostrel.recorder", "models", "ggml-tiny.bin"), "");
    const program = await start("program", ["dbus-run-session", "--", PROGRAM], {
      DISPLAY: x.display, PULSE_SERVER: pulse.address, OSTREL_WEBKIT_CONSOLE: "1",
      XDG_DATA_HOME: path.join(data, "data"), XDG_CONFIG_HOME: path.join(data, "config"), APPDATA: path.join(data, "db"),
    }, "[Page] First render of the bar");
    let o;
    try {
      o = await measure(program, "ostrel");
    } finally {
      await stop(program);
      await rm(data, { recursive: true, force: true });
    }
    ours.push(o.total);
    floors.push(f.total);
    console.log(`run ${i + 1} (load ${load}): program ${o.total.toFixed(3)} % (${o.parts}) | empty window ${f.total.toFixed(3)} % (${f.parts})`);
    for (const l of [...(THREADS ? ["  program:"] : []), ...o.threads, ...(THREADS ? ["  empty window:"] : []), ...f.threads]) console.log(l);
  }
} finally {
  await pulse.stop();
  x.child.kill("SIGKILL");
}
const range = (xs: number[]) => `${Math.min(...xs).toFixed(3)}–${Math.max(...xs).toFixed(3)}`;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ratio = median(ours) / median(floors);
console.log(`idle, bar shown, ${WINDOW_S} s windows: program + children ${range(ours)} % of a core, empty WebKitGTK window ${range(floors)} %` +
  ` (${ratio.toFixed(1)}x); goal <= ${GOAL_PCT} %: ${median(ours) <= GOAL_PCT ? "met" : "NOT met"}`);
