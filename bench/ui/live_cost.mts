// What a recording costs the user's machine with the windows open: the real program under Xvfb
// (no GPU, so its windows draw without compositing) with a private PulseAudio server playing a
// tone into both sources and the tests' tiny speech model, its share of a core per process over
// windows of WINDOW_S seconds, beside floors measured in the same run:
// - the recording pipeline alone: the bridge program recording through the same audio engine and
//   transcription service, with no page;
// - plain WebKitGTK windows (bench_webkit_page, the program's compositing choice) fed native level
//   events ten times a second as the shell delivers them: a 350×60 bar whose canvas strip is
//   redrawn on each event beside a still dot, and a 900×650 page with 300 transcript bubbles and
//   a three-bar meter; a still 350×60 page for idle; for the dashboard's memory, the same 900×650
//   page fed the same events as ours at the same points (the lines as "transcript" events, one
//   script each, the newest 300 bubbles kept; the level events end at the "stop", and then an
//   audio element loads a recording's metadata, as the playback view's player does).
// Each side counts its UI process, web process, network process and the X server.
// Ours, in order: idle with the bar; recording with the bar only; the dashboard opened on the live
// recording with the transcript of a 2-minute recording (80 lines) and then of a 60-minute one
// (2,400 lines: a line every 3 s per source), the lines fed as "transcript" events through the
// program (all at once, then one every 1.5 s during each window, alternating sources); then the
// stop, and the program's and the dashboard's memory 60 s later. The program's memory floor: the
// bridge's growth from before its recording to 60 s after the stop, and a fresh program's growth
// 60 s after opening the dashboard window, which the stop brings forward.
//   cd ui && OSTREL_PROGRAM=<build>/ostrel OSTREL_BRIDGE=<build>/tools/bridge/ostrel-bridge \
//     OSTREL_PAGE_WINDOW=<build>/bench/bench_webkit_page \
//     OSTREL_TINY_MODEL=<build>/tests/transcription/write_tiny_model node --import tsx ../bench/ui/live_cost.mts
// OSTREL_BENCH_RUNS (default 3; the verdicts take the runs' median) and OSTREL_BENCH_WINDOW_S
// (default 60) change the run;
// OSTREL_BENCH_ONLY=growth records for OSTREL_BENCH_GROWTH_MIN minutes (default 60) with the
// dashboard open on the live recording and reports how fast the program and each web process grow
// from minute 10 on (goal: at most 5 MB an hour each);
// OSTREL_BENCH_ONLY=windows measures the recording with the bar and the dashboard shown, each
// process beside its floor: each web process beside a plain page's at the same size fed the same
// events, and the main process's own share (its main thread and WebKit's threads beside it)
// beside both windows' UI processes, with the wake-ups by thread of the main process and of the
// floors' UI processes;
// OSTREL_BENCH_ONLY=memory measures only the program's memory around the first recording and its
// floor (a few minutes a run); OSTREL_BENCH_ONLY=idle only the idle cost and its floors (a still
// bar, and a still bar that makes the page's status poll). Both the
// program and the bridge bind the transcription port 8765: the run takes /tmp/ostrel-8765.lock
// (flock) while either records.
// Notes from the runs (December 2026, 8 shared cores, load 0.3-30):
// - The dashboard's web process draws what its floor draws (the page's timeline: one paint of the
//   meter's 13x12 px per level event, the transcript panel per line, the pill once a second), but
//   each level event laid out the whole page (the floor's too, a much smaller one) and the clock
//   re-rendered the whole detail view every second. With the clock in the pill's own component and
//   the meter sized and contained (a level change lays out only the meter), 2 runs: 5.3-5.4 %
//   against a floor of 3.4-3.6 % (1.50x) at 2 min, 4.7-5.2 % (1.44x) at 60 min, and a third run
//   4.7 % against 3.0 % (1.57x, not met) and 4.0 % (1.31x); the last runs before: 5.9 % against
//   2.6 % (2.2x). The goal sits inside the spread between runs. Ours fell by a tenth; most of the ratio's change is the
//   floor measuring higher in these runs, and side by side in bench_webkit_page the two pages' gap
//   stayed within the run-to-run spread (5.5-8.1 % for the same page). The rest of the gap is
//   script (the ipc hub and the meter, 0.4 ms a level event; 4 ms a line) and the kernel (page
//   faults, madvise and its TLB shootdowns, poll), a third of perf's samples for both pages. With
//   the meter writing its bars itself (no component render per level event), 2 runs, load 1.5-5.4:
//   5.1-5.2 % against 3.2-3.5 % at 2 min (1.50x, not met by a hair) and 4.7-5.8 % (1.67x) at 60 min.
// - The dashboard's memory between 80 and 2,400 lines is WebKit's: the shell runs each event as its
//   own script with the payload written in, and WebKit keeps what it compiled for every distinct
//   one. The page's own stays bounded (105 elements; the JavaScript heap after a collection 2.2 ->
//   4.2 MiB, mostly 1,375 more compiled programs and their sources; 1,500 lines). In a plain window
//   2,320 distinct empty scripts add 12.4 MiB anonymous memory, one script run 2,320 times 1.8 MiB.
//   Side by side in one run (2 runs): ours grew 11.4-11.8 MiB from 2 to 60 min (1.06x, met), the
//   floor page fed the same events 17.3-18.5 MiB (1.11x). 60 s after the stop ours stood 21.8-23.4
//   MiB above its start (1.11x, not met), the floor 19.7-20.5 MiB (1.13x): of ours 8.6 MiB is
//   file-backed (the player's media libraries, loaded when the view turns to playback) and the
//   anonymous rest is not given back within the minute by either page. Events now run one
//   function body with the event as its arguments (the shell's and the floor's alike), which
//   WebKit compiles once. 2 runs, load 0-6: the web process 4.6-4.7 % against 3.2-3.8 % (1.24x)
//   at 2 min and 4.8 % (1.27x) at 60 min; resident 1.03x from 2 to 60 min (ours grew 5.9-7.4 MiB,
//   the floor 6.5-7.5) and 1.08x 60 s after the stop.
// - The program's resident memory 60 s after the first stop (/proc smaps before and after; glibc's
//   malloc_info and each thread's arena through gdb). A stop brings the dashboard forward: that
//   window alone, opened in a fresh program, costs 5.4-6.6 MiB (its 900x650 backing store and the
//   X shared image, 2.2 MiB each). Code and tables run for the first time cost 3.5-3.8 MiB (the
//   program's 2.2, ICU's 0.9 for device names and the transcript filter, ggml's tables 0.5), which
//   the pipeline alone keeps too: the bridge grew 3.5-5.4 MiB 60 s after its stop. What the program
//   kept and no longer used, and now gives back: the sound server's shared pool, which the host's
//   connection mapped for the program's life with every page a stream read (3.3 MiB after one
//   recording, 4.7 after two; record streams now run on a connection of their own that ends with
//   them, and the shared memory that stays is the X image's 2.2 MiB), and the free tops of thread
//   heaps (given back by each capture thread as it ends and by each runtime worker after the
//   teardown). Left: the two runtime workers' heaps, 0.6-0.7 MiB resident each, fragmented (live
//   blocks among freed ones of a few KiB, which no trim returns), and the speech pools' new threads'
//   heaps of about 130 KiB each, which the bridge has too. 3 runs before: +10.6-13.9 MiB. Now (2
//   memory-only runs and 2 full runs, load 0-10 on 16 cores): +11.6-13.6 MiB against a floor of
//   9.4-11.1 MiB (the pipeline and the window, each alone), 1.09-1.23x; the floor alone is above
//   the 10 MiB goal in 3 of 4 runs. Less the window, the recording leaves 5.3-7.9 MiB against the
//   pipeline's 3.5-5.4 MiB. A second recording adds 4.9-7.3 MiB, half of it the X shared image
//   drawing the dashboard again.
// - The dashboard's web process on a quiet machine (2 runs, load 0-1.4 on 16 cores): 4.0-4.8 % at
//   2 min and 3.7-4.7 % at 60 min, the floor 2.4-2.9 % (1.64x and 1.59x, not met); the same build of
//   the page measured 4.6-4.7 % against 3.2-3.8 % (1.24x) on 8 cores at load 0-6. Ours moved
//   little between the two machines, the floor by a third. perf over 40 s at the 2-minute point
//   (997 Hz, both web processes whole): ours 6.2 % against the floor's 3.6 %; of the 2.6 points,
//   JavaScriptCore and the JIT's code 1.1 (script and its collections: the floor runs almost none),
//   the kernel 0.8, WebKit's own code (style, layout, paint) 0.4, libc and GLib 0.2. The script to
//   cut first: each line re-renders the whole detail view (its lines live in RecordingDetail's
//   hook), about 4 ms a line, and each level event 0.4 ms.
// - The pointer and the inspector. Xvfb puts the pointer in the middle of the screen, over the
//   dashboard, and the shell sent a view a motion event after every event so that WebKit would
//   find the element under the pointer again: ten hit tests a second for the level readings alone.
//   In one program, 30 s windows: 4.8-4.9 % with the pointer on the window, 3.3-3.9 % with it in a
//   corner. Level events no longer do that. The benchmark's own inspector connection to the
//   dashboard cost its web process 0.3-0.7 % more, and is now ended before measuring. With both,
//   and the lines in a store that only the transcript panel follows (2 runs, load 0.1-1.1 on 16
//   cores): 3.3-3.6 % against 2.8-2.9 % (1.25x) at 2 min and 3.2-3.5 % (1.22x) at 60 min; a third
//   run, with the shell's answers built in WebKit's own context, 3.3 % against 2.7 % (1.21x). The
//   dashboard's memory in those 3 runs grew 5.5-21.8 MiB from 2 to 60 min (1.03-1.11x) and stood
//   12.5-31.3 MiB above its start 60 s after the stop (1.07-1.16x), the floor 6.4-7.8 MiB: the
//   anonymous part varies with the run, and a collection forced through the inspector at 60 min
//   frees none of it.
// - The dashboard's script heap, read every 5 s after the 2,320 lines: it rose by 1 MiB every 5 s
//   (the garbage of each event the page is sent) to 23 MiB above its trough before a collection,
//   WebKit's default being a heap of 32 MiB before one; and once the recording stopped no new
//   objects came to bring a collection, so a point reading landed anywhere in that swing and the
//   reading 60 s after the stop kept it. With the program's web processes collecting after 8 MiB
//   the swing is about 4 MiB (exp runs: 60 s after the stop +16 MiB against +16-24 before). Live
//   lines are also applied once a frame now (a burst of 2,320 took 2.7-8.2 s). 3 runs, load 0-4
//   on 16 cores: resident 1.06x from 2 to 60 min (ours grew 10.8-12.4 MiB, the floor page 6.6-7.7)
//   and 60 s after the stop 19.4-20.8 MiB above the start (1.100x, 1.102x and 1.108x: at the goal,
//   just over it), of which 7.3-7.4 MiB file-backed (the player's media libraries, which load with
//   its metadata when the view turns to playback) and 12.0-13.4 MiB anonymous; the web process
//   3.1-3.9 % against 2.5-3.2 % at 2 min and 2.9-3.5 % at 60 min.
// - What the stop adds is the player: the view turns to playback, whose audio element loads the
//   recording's metadata (its duration). In a plain page that element alone adds 19.5 MiB (15.7
//   file-backed, GStreamer and its plugins; 3.4 anonymous). The floor page now loads the same
//   metadata after its stop (a WAV as long as ours, as the program writes it). 5 runs, load 0 on
//   16 cores: the stop added ours 6.2-9.6 MiB and the floor page 9.4-9.8 (of it anonymous 2.1-2.2,
//   ours -0.7 to 2.7 as the script heap's swing fell); 60 s after the stop ours stood 1.098-1.120x
//   its start (+18.9-23.0 MiB), the floor page 1.101-1.115x (+16.7-19.1), above the goal itself in
//   all 5. The rest of ours is the feed's anonymous memory, 10.0-16.6 MiB to the floor's 7.1-8.2,
//   as the swing falls. The page holds its garbage once quiet: neither a minute nor JavaScriptCore's
//   full-collection timer at 30 times its default rate (JSC_percentCPUPerMBForFullTimer) collected
//   it, and a collection forced through the inspector 60 s after the stop freed 3.5 MiB (1.118 ->
//   1.099x); WebKitGTK 2.50 has no call to ask for one. CPU in the same runs: the web process
//   2.6-4.0 % against 2.2-2.7 % at 2 min (met in 4 of 5 runs) and 2.6-3.7 % at 60 min (met in
//   all 5), flat from 2 to 60 min in 4 of 5.
//   The program 60 s after the stop: +10.6-12.8 MiB against the pipeline and the window alone,
//   8.0-10.4 MiB; the floor window's UI process, delivering its page the same events, grew nothing
//   (-0.1 MiB), so what the program keeps beyond its floor is not the events' delivery.
// - What a stop left in the program's heaps (smaps, malloc_info and each thread's heap through gdb,
//   the program and the bridge): freed memory at the tops of threads' heaps. A speech thread's held
//   each recognition's padded samples and spectrogram (2.1-2.2 MiB in some runs, the bridge's too),
//   glibc's trim threshold and top padding kept up to 256 KiB at the top of every heap that served
//   the recording, and the database's threads kept the rows of the dashboard's first reads. The
//   speech and blocking pools now give back at the teardown as the workers do, with no threshold
//   and no padding, and the database 5 s after its last statement: memory-only runs +10.3-10.7 MiB
//   (from +11.3-13.1). The database's idle give-back also returns the start-up's freed heap before
//   the first recording (the program's 1.5-1.8 MiB, the bridge's 4.9-5.7), which the stop's
//   give-back used to return and so hid from the growth: the program is that much smaller before a
//   recording and no larger after it (177.0-177.4 MiB), and measured from there it grew 11.2-11.7
//   MiB (memory-only) and 11.4 (a full run, load 0 on 16 cores) against a floor of 12.3 MiB, the
//   bridge alone 6.8-7.2 (2.2 anonymous, 4.5 file-backed: the code a recording runs first) and the
//   window alone 5.5. The same run: dashboard 2.9 % against 2.4 % at 2 min (1.20x), 2.8 % at 60 min,
//   flat; its memory 60 s after the stop 1.103x, the floor page 1.105x.
// - Idle with the bar shown (December 2026, load 6-40 on 15 cores; OSTREL_BENCH_ONLY=idle): the
//   program and its bar's page 0.55-0.6 % of a core against 0.07-0.1 % for a still bar. What wakes
//   them is the polls: once a second the page's status read (its answer makes JavaScriptCore's
//   heap scavenger wake every 100 ms for most of the next second, in the UI process and the web
//   process alike, as it does in a plain window answering the same call), and every 3 s the
//   detection pass (about 380 /proc/<pid>/comm files, the sound server and the X server asked).
//   Beyond them the shell sent the bar a motion event 150 ms after each answer (an X round trip
//   every second, and a hit test of the page while the pointer rested on it), now only after
//   answers that may change the page. 2 runs, load 17-39: 0.55-0.57 % against the polls alone
//   0.50-0.58 % (a still bar polled once a second, 0.35-0.40 %, and the bridge's detection
//   passes, 0.15-0.18 %), 1.03x; the program 0.25-0.28 % against 0.23-0.28 %, the web process
//   0.25-0.30 % against 0.27-0.30 %. Xvfb's pointer rests in the screen's middle, off the bar.
// - Memory while the dashboard follows the live recording (OSTREL_BENCH_ONLY=growth, 35 min, one
//   run, load 17-40 on 15 cores): the shell left every delivered event's arguments in the
//   program's heap (WebKit only borrows them; about 240 bytes an event and window), now given
//   back. From minute 10: the program 2.4 MB an hour (212.0 -> 218.9 MiB over the run), the bar's
//   web process 0.1 MB an hour, the dashboard's 8.1 MB an hour (193.6 -> 198.1 MiB), the page's own.
//   60 min, one run, load 2-20 on 15 cores: from minute 10 the program 2.1 MB an hour, the bar's
//   web process 1.5, the dashboard's 8.2 (194.6 -> 200.0 MiB), steady, the lines at their 1,500
//   from about minute 20. Not the script: its heap after a collection stays flat once the list is
//   full, and events no page listens to, 100 a second, add nothing. WebKit keeps what it works out
//   to break every text node it lays out of more than a few characters (a text of 20 is kept, one
//   of 7 not), keyed by the text, for the page's life: 3,000 distinct lines of 100 characters laid
//   out and removed added 3.8-4.9 MiB outside the script's heap (the inspector's memory tracking),
//   the same 3,000 again nothing; every line heard is new. With a line drawn as a text node a word
//   (words repeat), 1,500 lines once the list is full add 0.3-1.1 MiB outside the heap (1.8 before,
//   in the same probe). The growth run then (25 min, load 2-6): from minute 10 the dashboard's 6.2
//   MB an hour (7.2 on main over the same minutes), the bar's 0.6, the program 9.1 (1.6 on main
//   over those minutes; its range 218-221 MiB in both runs); the goal is not met yet.
//   60 min with it, two runs (load 1-10 on 15 cores), from minute 10: the program 2.6 and 1.4 MB
//   an hour, the bar's web process 0.7 and 0.8, the dashboard's 5.2 and 3.4; in the second run
//   the plain dashboard page fed the same lines beside it grew 3.4 (161.2 -> 172.7 MiB). In a
//   plain page a distinct line costs about 1 KB the first 10,000 times and about 0.13 KB after
//   (10,000 lines a round: 174 -> 183 MiB over seven more rounds; the same line, 164 flat),
//   whether drawn as one text node or a node a word, so the growth slows as the lines add up;
//   20 lines a second in the program (14,400 lines in 12 min) left the dashboard's low points
//   flat at 206-214 MiB.
// - Recording with the bar and the dashboard shown (OSTREL_BENCH_ONLY=windows, December 2026,
//   30 s windows, load 24-62 on 15 cores). 2 runs: the bar's web process 1.9-2.0 % against 2.4-2.5
//   % for the plain bar page (0.80x), the main process's own share (its main thread, ReceiveQueue
//   and VBlankMonitor) 3.6-3.7 % against 3.8-4.1 % for the two floor windows' UI processes
//   (0.91x), the dashboard's web process 5.5-5.6 % against 2.2-2.4 % (2.4x, not met). The main
//   process's ReceiveQueue woke 113-114 times a second and VBlankMonitor 62-63, the floor's two UI
//   processes' 175-178 and 62-69: both wake for the level events and their frames alike. Single
//   20 s runs with one change in the live dashboard (through the inspector, which is then closed):
//   the page hidden 2.5 %, the transcript panel hidden 3.4 %, its rows alone hidden (display:
//   none) 3.3 %, and within the spread of 4.4-5.6 % every other: the panel invisible (visibility:
//   hidden, laid out but not painted), no animation or transition, the level meter hidden, the
//   panel not following the newest line, the clock's pill hidden, the panel contained (contain:
//   strict), each bubble's text one node instead of a node a word. So about 2 of the 3 points
//   above the floor are the layout of the transcript's rows (not their painting, the level
//   events, the clock or the follow). A mutation observer over the live page for 10 s saw few
//   changes: the rows' box style 22 times, the panel's line count 10, 10 scrolls, the meter's bars
//   4 and the clock's dot 10, so each layout of the rows costs a few milliseconds where the floor
//   lays out its 300 bubbles once a line for less; why is still to find.
//   A later round (December 2026, 30 s windows, the bench pinned to 3 cores of 15, main as it
//   stood): 2 runs at load 3.5-20 gave the dashboard's web process 2.43-2.77 % against 2.40-2.53 %
//   (1.05x), and with two cache-thrashing loops at nice 10 on the same 3 cores 3.07-3.10 % against
//   2.50 % (1.23x): the 1.57x of the runs before came from a machine loaded beyond that. Of the
//   web process's 25-27 ms a second on its main thread, script was about 6 ms (WebKit's sampling
//   profiler through the inspector, and counters in the page), the rest WebKit's own code; perf
//   over 28 s put ours 225 samples above the floor's (WebKit's own code +109, JavaScriptCore and
//   its JIT +65). Bisected with two programs at once on the same cores, each in a network namespace
//   of its own, one change in one of them (40 s, 2 pairs each): the status pill hidden 0.45 points
//   lower, the top bar sized and contained (contain: size layout) 0.30-0.40 lower; the pill's dot
//   dimmed by its colour instead of its opacity, and the list's pulse animation stopped, no change.
//   The clock's text changed once a second and laid out the whole detail view, a flex column whose
//   panel has a percentage height. With the top bar sized and contained, and the transcript's rows
//   measured once at their width and drawn again on a scroll only when the rows drawn no longer
//   cover the view (3.1 renders of the transcript a second before, 2.2 after), 3 runs of 60 s,
//   load 4-12: the dashboard's web process 1.80-2.07 % against 1.83-2.15 % (0.97x), the bar's 0.57x
//   and the main process's own share 0.61x; with the two loops on the same cores (3 runs of 30 s)
//   1.97-2.37 % against 1.80-2.00 % (1.05x, from 1.23x), the bar's 0.63x, the main process's 0.64x.
import { execFile, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { Harness, REAL_BRIDGE } from "../../ui/tests/support/harness";
import { PulseServer } from "../../ui/tests/support/pulse";
import { CALL, Inspected, startProgram } from "./remote_page.mts";
import { cpuSeconds, descendants, PageWindow, rssKiB, sleep, startXvfb, threadsSeconds, threadWakes, within } from "./procs.mts";

const run = promisify(execFile);
const PROGRAM = process.env.OSTREL_PROGRAM ?? "";
const WINDOW = process.env.OSTREL_PAGE_WINDOW ?? "";
const TINY_MODEL = process.env.OSTREL_TINY_MODEL ?? "";
const RUNS = Number(process.env.OSTREL_BENCH_RUNS ?? 3);
const WINDOW_S = Number(process.env.OSTREL_BENCH_WINDOW_S ?? 60);
const SHORT_LINES = 80;
const LONG_LINES = 2400;
const AFTER_STOP_S = 60;
const CPU_GOAL = 1.5;
// The program's threads that draw its windows and deliver their events (the others record).
const WINDOW_THREADS = /^(ReceiveQueue|VBlankMonitor)$/;
const FLAT_GOAL = 1.1;
const RESIDENT_GOAL_MIB = 10;
const MEMORY_ONLY = process.env.OSTREL_BENCH_ONLY === "memory";
const IDLE_ONLY = process.env.OSTREL_BENCH_ONLY === "idle";
const GROWTH_ONLY = process.env.OSTREL_BENCH_ONLY === "growth";
const WINDOWS_ONLY = process.env.OSTREL_BENCH_ONLY === "windows";
const GROWTH_MIN = Number(process.env.OSTREL_BENCH_GROWTH_MIN ?? 60);
const GROWTH_GOAL_MB = 5;
const LOCK_WAIT_S = Number(process.env.OSTREL_BENCH_LOCK_WAIT_S ?? 4 * 3600);
if (!PROGRAM || !REAL_BRIDGE || !WINDOW || !TINY_MODEL) {
  console.error("set OSTREL_PROGRAM, OSTREL_BRIDGE, OSTREL_PAGE_WINDOW and OSTREL_TINY_MODEL");
  process.exit(2);
}

/** Holds /tmp/ostrel-8765.lock until released. */
async function portLock(): Promise<() => void> {
  // -o: only flock itself holds the lock, not the command it runs; both end with their group.
  const child = spawn("flock", ["-o", "/tmp/ostrel-8765.lock", "-c", "echo locked; exec sleep 100000"], {
    stdio: ["ignore", "pipe", "ignore"],
    detached: true,
  });
  // Another run may hold it for a whole run of its own (an hour and more): wait, but not forever.
  await within(LOCK_WAIT_S * 1000, "the port lock /tmp/ostrel-8765.lock", new Promise<void>((r) => child.stdout!.once("data", () => r()))).catch((e) => {
    process.kill(-child.pid!, "SIGTERM");
    throw e;
  });
  return () => process.kill(-child.pid!, "SIGTERM");
}

/** Share of one core (%) of each named process over `seconds`. */
async function shares(pids: Record<string, number>, seconds: number): Promise<Record<string, number>> {
  const before = Object.fromEntries(Object.entries(pids).map(([k, p]) => [k, cpuSeconds(p)]));
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const wall = (performance.now() - t0) / 1000;
  return Object.fromEntries(Object.entries(pids).map(([k, p]) => [k, ((cpuSeconds(p) - before[k]) / wall) * 100]));
}
const sum = (o: Record<string, number>) => Object.values(o).reduce((a, b) => a + b, 0);

// Lines sent as the service's results, through the program to every window.
// `i` is the line's number in the page's script.
const LINE = `{ text: "line " + i + " of the meeting: we went over the figures for the next quarter and agreed on the plan", source: i % 2 ? "system" : "mic", is_final: true }`;
/** The line LINE makes of `i`, as the floors are fed it. */
const lineOf = new Function("i", `return ${LINE};`) as (i: number) => unknown;
const FEED = (from: number, to: number) =>
  `${CALL} for (let i = ${from}; i < ${to}; i++) await call("plugin:event|emit", { event: "transcript", payload: ${LINE} }); return true;`;

/** Resident memory by kind (KiB). */
type Parts = Record<"RssAnon" | "RssFile" | "RssShmem", number>;
const parts = (pid: number): Parts => ({ RssAnon: rssKiB(pid, "RssAnon"), RssFile: rssKiB(pid, "RssFile"), RssShmem: rssKiB(pid, "RssShmem") });
/** Each reading's growth from `before` to `after`. */
const grownSince = <T extends Record<string, number>>(before: T, after: T): T =>
  Object.fromEntries(Object.entries(after).map(([k, v]) => [k, v - before[k]])) as T;
/** A dashboard's web process resident (KiB) at the points read, and by kind at three of them. */
interface MemoryReadings {
  start: number; at2: number; at60: number; afterStop: number;
  startParts: Parts; at60Parts: Parts; afterStopParts: Parts;
}

interface Ours {
  idle: Record<string, number>;
  bar: Record<string, number>;
  dash2: Record<string, number>;
  dash60: Record<string, number>;
  dashRss: MemoryReadings;
  programRss: { before: number; afterFirst: number; afterSecond: number; beforeParts: Parts; afterFirstParts: Parts };
}

/** The program as a user starts it, its bar rendered and settled; `close` ends it. */
async function openProgram(display: string, pulse: PulseServer) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), "ostrel-live-cost-"));
  const models = path.join(tmp, "data", "com.ostrel.recorder", "models");
  await mkdir(models, { recursive: true });
  await run(TINY_MODEL, [path.join(models, "ggml-base.en.bin")], { timeout: 120000 });
  const started = await startProgram(PROGRAM, display, tmp, { PULSE_SERVER: pulse.address });
  step("bar rendered");
  await sleep(15000);
  return started;
}

/** Starts a recording from the bar and a line every 1.5 s through the program, alternating
 * sources, for as long as it runs (until window.__feed is cleared). */
async function startFedRecording(bar: Inspected): Promise<void> {
  await bar.run(`${CALL} await call("start_recording", { micDeviceId: null, speakerDeviceId: null, micMuted: false, speakerMuted: false }); return true;`);
  await bar.until(`document.querySelector(".level-strip")`);
  step("recording");
  await bar.run(`${CALL} let n = 100000; window.__feed = setInterval(() => { const p = ((i) => (${LINE}))(n++); call("plugin:event|emit", { event: "transcript", payload: p }); }, 1500); return true;`);
  await sleep(10000);
}

/** Least-squares slope of (minute, KiB) readings, in MB (10^6 bytes) an hour. */
function mbPerHour(readings: [number, number][]): number {
  const n = readings.length, mx = readings.reduce((a, [m]) => a + m, 0) / n, my = readings.reduce((a, [, k]) => a + k, 0) / n;
  const sxy = readings.reduce((a, [m, k]) => a + (m - mx) * (k - my), 0), sxx = readings.reduce((a, [m]) => a + (m - mx) ** 2, 0);
  return ((sxy / sxx) * 60 * 1024) / 1e6;
}

/** The program recording with the dashboard open on the live recording for GROWTH_MIN minutes,
 * its lines and levels delivered as in use: resident memory of the program and of each web
 * process read every minute, and their growth rate from minute 10 (or the run's second half,
 * when shorter) on. */
async function measureGrowth(display: string, pulse: PulseServer): Promise<void> {
  const { program, bar, port, close } = await openProgram(display, pulse);
  try {
    const barWeb = descendants(program, "WebKitWebProces")[0];
    await startFedRecording(bar);
    await bar.run(`${CALL} await call("open_dashboard_window"); return true;`);
    const dash = await Inspected.open(port, "dashboard");
    await dash.until(`document.querySelector('.recording-detail[data-mode="live"] .transcript-body')`);
    const dashWeb = descendants(program, "WebKitWebProces").filter((p) => p !== barWeb).sort((a, b) => rssKiB(b) - rssKiB(a))[0];
    dash.close();
    // The floor beside it: the plain dashboard page fed the same lines at the same pace, as the
    // shell delivers them, and the level events ten times a second.
    const floor = await PageWindow.open(WINDOW, [`file://${FLOOR_DIR}/blank.html`, "900", "650"], display, { OSTREL_PAGE_EVENTS_MS: "100" });
    let feeding = true;
    let fed: Promise<void> = Promise.resolve();
    try {
      const floorWeb = await floor.webProcess();
      await floor.run(DASHBOARD_FLOOR(true));
      fed = (async () => {
        for (let i = 100000; feeding; i++) await Promise.all([floor.run(`#event transcript ${JSON.stringify(lineOf(i))}`), sleep(1500)]);
      })();
      const t0 = Date.now();
      const read: Record<"program" | "barWeb" | "dashWeb" | "floorWeb", [number, number][]> = { program: [], barWeb: [], dashWeb: [], floorWeb: [] };
      for (let minute = 0; minute <= GROWTH_MIN; minute++) {
        await sleep(Math.max(0, t0 + minute * 60000 - Date.now()));
        for (const [k, pid] of Object.entries({ program, barWeb, dashWeb, floorWeb })) read[k as keyof typeof read].push([minute, rssKiB(pid)]);
        step(`minute ${minute}: ${Object.entries(read).map(([k, r]) => `${k} ${(r[r.length - 1][1] / 1024).toFixed(1)} MiB`).join(", ")}`);
      }
      const from = Math.min(10, Math.floor(GROWTH_MIN / 2));
      const rates = Object.fromEntries(Object.entries(read).map(([k, r]) => [k, mbPerHour(r.filter(([m]) => m >= from))]));
      for (const [k, r] of Object.entries(read)) {
        const rate = rates[k];
        const verdict = k === "floorWeb" ? "(the dashboard's floor)" : `goal <= ${GROWTH_GOAL_MB}: ${rate <= GROWTH_GOAL_MB ? "met" : "NOT met"}`;
        console.log(`${k.padEnd(8)} ${(r[0][1] / 1024).toFixed(1)} -> ${(r[r.length - 1][1] / 1024).toFixed(1)} MiB over ${GROWTH_MIN} min; from minute ${from}: ${rate.toFixed(1)} MB an hour  ${verdict}`);
      }
      console.log(`dashWeb against its floor: ${rates.dashWeb.toFixed(1)} against ${rates.floorWeb.toFixed(1)} MB an hour`);
    } finally {
      feeding = false;
      await fed.catch(() => {}); // the window's own end fails its last line; its close says why
      await floor.close();
    }
    await bar.run(`${CALL} clearInterval(window.__feed); await call("stop_recording"); return true;`);
  } finally {
    await close();
  }
}

/** Wake-ups a second of each thread name between two readings `seconds` apart. */
const wakesPerSecond = (before: Map<string, number>, after: Map<string, number>, seconds: number) =>
  new Map([...after].map(([k, v]) => [k, (v - (before.get(k) ?? 0)) / seconds]));
const topWakes = (w: Map<string, number>, n = 8) =>
  [...w].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ");

interface WindowsReading {
  shares: Record<string, number>;
  wakes: Map<string, number>;
}

/** The program recording with the bar and the dashboard shown on the live recording, a line every
 * 1.5 s: each process's share of a core, the main process's own share (its main thread and
 * WebKit's threads beside it; not the recording's, the service's or recognition's threads) and
 * its wake-ups by thread. */
async function measureWindows(display: string, xvfb: number, pulse: PulseServer): Promise<WindowsReading> {
  const { program, bar, port, close } = await openProgram(display, pulse);
  try {
    const webs = () => descendants(program, "WebKitWebProces");
    const barWeb = webs()[0];
    const net = descendants(program, "WebKitNetworkPr")[0];
    await startFedRecording(bar);
    await bar.run(`${CALL} await call("open_dashboard_window"); return true;`);
    const dash = await Inspected.open(port, "dashboard");
    await dash.until(`document.querySelector('.recording-detail[data-mode="live"] .transcript-body')`);
    const dashWeb = webs().filter((p) => p !== barWeb).sort((a, b) => rssKiB(b) - rssKiB(a))[0];
    if (process.env.OSTREL_BENCH_DASH_SCRIPT) await dash.run(process.env.OSTREL_BENCH_DASH_SCRIPT);
    // No page keeps an inspector while measured: a connection costs its web process.
    Inspected.closeAll();
    await sleep(10000);
    const own = () => threadsSeconds(program, (tid, name) => tid === program || WINDOW_THREADS.test(name));
    const own0 = own(), wakes0 = threadWakes(program), t0 = performance.now();
    const s = await shares({ program, barWeb, dashWeb, ...(net ? { net } : {}), xvfb }, WINDOW_S);
    const seconds = (performance.now() - t0) / 1000;
    s.own = ((own() - own0) / seconds) * 100;
    const wakes = wakesPerSecond(wakes0, threadWakes(program), seconds);
    const again = await Inspected.open(port, "main");
    await again.run(`${CALL} clearInterval(window.__feed); await call("stop_recording"); return true;`);
    return { shares: s, wakes };
  } finally {
    await close();
  }
}

/** Their floor: a plain bar page and a plain dashboard page, each in a WebKitGTK window of its own
 * at the same size, shown together and fed the same events (the levels ten times a second, a line
 * every 1.5 s to both, as the shell delivers events to every window). */
async function measureWindowsFloor(display: string, xvfb: number): Promise<WindowsReading> {
  const env = { OSTREL_PAGE_EVENTS_MS: "100" };
  const barW = await PageWindow.open(WINDOW, ["about:blank", "350", "60"], display, env);
  try {
    const dashW = await PageWindow.open(WINDOW, [`file://${FLOOR_DIR}/blank.html`, "900", "650"], display, env);
    let feeding = true;
    let fed: Promise<void> = Promise.resolve();
    try {
      const barWeb = await barW.webProcess(), dashWeb = await dashW.webProcess();
      await barW.run(BAR_FLOOR(true));
      await dashW.run(DASHBOARD_FLOOR(true));
      fed = (async () => {
        for (let i = 100000; feeding; i++) {
          const line = `#event transcript ${JSON.stringify(lineOf(i))}`;
          await Promise.all([barW.run(line), dashW.run(line), sleep(1500)]);
        }
      })();
      await sleep(10000);
      const ui = [barW.child.pid!, dashW.child.pid!];
      const wakes0 = ui.map(threadWakes), t0 = performance.now();
      const s = await shares({ barUi: ui[0], dashUi: ui[1], barWeb, dashWeb, xvfb }, WINDOW_S);
      const seconds = (performance.now() - t0) / 1000;
      const wakes = new Map<string, number>();
      ui.forEach((pid, k) => {
        for (const [name, v] of wakesPerSecond(wakes0[k], threadWakes(pid), seconds)) wakes.set(name, (wakes.get(name) ?? 0) + v);
      });
      return { shares: s, wakes };
    } finally {
      feeding = false;
      await fed.catch(() => {}); // the window's own end fails its last line; its close says why
      await dashW.close();
    }
  } finally {
    await barW.close();
  }
}

async function measureOurs(display: string, xvfb: number, pulse: PulseServer): Promise<Ours> {
  const { program, bar, port, close } = await openProgram(display, pulse);
  try {
    const webs = () => descendants(program, "WebKitWebProces");
    const barWeb = webs()[0];
    const net = descendants(program, "WebKitNetworkPr")[0];
    const before = rssKiB(program);
    const beforeParts = parts(program);
    const idle = await shares({ program, barWeb, net, xvfb }, WINDOW_S);
    if (IDLE_ONLY) return { idle } as Ours;

    const startRecording = () => startFedRecording(bar);
    const stopRecording = async () => {
      step("stopping");
      await bar.run(`${CALL} clearInterval(window.__feed); await call("stop_recording"); return true;`);
      await sleep(AFTER_STOP_S * 1000);
    };
    // The main thread (its id is the process's) and WebKit's two threads beside it.
    const windowSeconds = () => threadsSeconds(program, (tid, name) => tid === program || WINDOW_THREADS.test(name));

    // The first recording, with the bar only.
    await startRecording();
    const windows0 = windowSeconds();
    const barOnly = await shares({ program, barWeb, net, xvfb }, WINDOW_S);
    barOnly.windowThreads = ((windowSeconds() - windows0) / WINDOW_S) * 100;
    await stopRecording();
    const afterFirst = rssKiB(program);
    const afterFirstParts = parts(program);
    if (MEMORY_ONLY) {
      const none = { start: 0, at2: 0, at60: 0, afterStop: 0, startParts: afterFirstParts, at60Parts: afterFirstParts, afterStopParts: afterFirstParts };
      return { idle, bar: barOnly, dash2: {}, dash60: {}, dashRss: none, programRss: { before, afterFirst, afterSecond: afterFirst, beforeParts, afterFirstParts } };
    }

    // The second, with the dashboard opened on it.
    await startRecording();
    await bar.run(`${CALL} await call("open_dashboard_window"); return true;`);
    const dash = await Inspected.open(port, "dashboard");
    await dash.until(`document.querySelector('.recording-detail[data-mode="live"] .transcript-body')`);
    // The dashboard's web process: not the bar's, and the largest (WebKit may have started a spare
    // one before it, which the dashboard then took, and another spare after it).
    const dashWeb = webs().filter((p) => p !== barWeb).sort((a, b) => rssKiB(b) - rssKiB(a))[0];
    step("dashboard live");
    if (process.env.OSTREL_BENCH_DASH_SCRIPT) await dash.run(process.env.OSTREL_BENCH_DASH_SCRIPT);
    // The lines come through the bar; with the dashboard's inspector connected its web process
    // used 0.3-0.7 % more, which the user's does not.
    dash.close();
    await sleep(5000);
    const start = rssKiB(dashWeb);
    const startParts = parts(dashWeb);
    await bar.run(FEED(0, SHORT_LINES));
    await sleep(10000);
    const dash2 = await shares({ program, barWeb, dashWeb, net, xvfb }, WINDOW_S);
    const at2 = rssKiB(dashWeb);
    step("feeding the hour's lines");
    await bar.run(FEED(SHORT_LINES, LONG_LINES));
    await sleep(15000);
    const dash60 = await shares({ program, barWeb, dashWeb, net, xvfb }, WINDOW_S);
    const at60 = rssKiB(dashWeb);
    const at60Parts = parts(dashWeb);
    await stopRecording();
    return {
      idle, bar: barOnly, dash2, dash60,
      dashRss: { start, at2, at60, afterStop: rssKiB(dashWeb), startParts, at60Parts, afterStopParts: parts(dashWeb) },
      programRss: { before, afterFirst, afterSecond: rssKiB(program), beforeParts, afterFirstParts },
    };
  } finally {
    await close();
  }
}

/** What the dashboard window costs the program by itself: a stop brings it forward, so it is open
 * 60 s after the first stop. Opened in a fresh program without a recording; resident growth (KiB). */
async function measureDashboardWindow(display: string, pulse: PulseServer): Promise<Parts & { VmRSS: number }> {
  const { program, bar, port, close } = await openProgram(display, pulse);
  try {
    const before = { VmRSS: rssKiB(program), ...parts(program) };
    await bar.run(`${CALL} await call("open_dashboard_window"); return true;`);
    await Inspected.open(port, "dashboard");
    step("dashboard alone");
    await sleep(AFTER_STOP_S * 1000);
    const after = { VmRSS: rssKiB(program), ...parts(program) };
    return grownSince(before, after);
  } finally {
    await close();
  }
}

/** The recording pipeline alone: the bridge program recording, no page. Its share of a core, and
 * its resident growth (KiB) from before its first recording to AFTER_STOP_S after the stop. */
async function measurePipeline(pulse: PulseServer): Promise<{ cpu: number; grown: number; grownParts: Parts }> {
  process.env.PULSE_SERVER = pulse.address;
  process.env.SPDLOG_LEVEL = "warn";
  const h = await within(60000, "the bridge's start", Harness.open({ bridgeArgs: ["--audio"], browser: false }));
  try {
    const models = path.join(h.dataDir, "com.ostrel.recorder", "models");
    await mkdir(models, { recursive: true });
    await run(TINY_MODEL, [path.join(models, "ggml-base.en.bin")], { timeout: 120000 });
    const bridge = descendants(process.pid, "ostrel-bridge")[0];
    step("pipeline alone");
    await sleep(5000);
    const before = rssKiB(bridge);
    const beforeParts = parts(bridge);
    await within(60000, "the bridge's start_recording", h.invoke("start_recording", { micDeviceId: null, speakerDeviceId: null, micMuted: false, speakerMuted: false }));
    await sleep(10000);
    const s = await shares({ bridge }, WINDOW_S);
    await within(60000, "the bridge's stop_recording", h.invoke("stop_recording"));
    await sleep(AFTER_STOP_S * 1000);
    return { cpu: s.bridge, grown: rssKiB(bridge) - before, grownParts: grownSince(beforeParts, parts(bridge)) };
  } finally {
    await h.close();
  }
}

/** The native side of the idle polls: the bridge program (the same commands, no window) idle, and
 * then with meeting detection started, as the page starts it: its share of a core each. */
async function measureDetection(display: string, pulse: PulseServer): Promise<{ idle: number; detecting: number }> {
  // Its probes ask the X server as the program's do, and the sound server.
  const before = process.env.DISPLAY;
  process.env.DISPLAY = display;
  process.env.PULSE_SERVER = pulse.address;
  process.env.SPDLOG_LEVEL = "warn";
  const h = await within(60000, "the bridge's start", Harness.open({ bridgeArgs: ["--audio"], browser: false }));
  try {
    const bridge = descendants(process.pid, "ostrel-bridge")[0];
    step("the bridge idle, then detecting meetings");
    await sleep(5000);
    const idle = (await shares({ bridge }, WINDOW_S)).bridge;
    await within(60000, "the bridge's start_meeting_detection", h.invoke("start_meeting_detection"));
    await sleep(5000);
    return { idle, detecting: (await shares({ bridge }, WINDOW_S)).bridge };
  } finally {
    await h.close();
    if (before === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = before;
  }
}

// The floors' pages, built in a blank page of bench_webkit_page; events arrive as the shell's.
const BAR_FLOOR = (events: boolean) => `
  document.body.style.cssText = "margin:0;height:60px;display:flex;align-items:center;gap:6px;padding:0 10px;background:#1c1c1e;color:#aaa;font:13px system-ui,sans-serif";
  document.body.innerHTML = '<span style="width:40px;height:40px;border-radius:50%;background:#e5484d"></span>' +
    '<div style="flex:1;height:32px;display:flex;align-items:center;justify-content:center"><canvas></canvas></div>' +
    '<span><span style="display:inline-block;width:8px;height:8px;border-radius:50%;background:#30a46c"></span> Recording...</span>';
  const c = document.querySelector("canvas"), box = c.parentElement;
  c.width = box.clientWidth - 2; c.height = box.clientHeight - 2;
  const g = c.getContext("2d");
  window.__ostrelDispatchEvent = (name, p) => {
    if (!${events} || name !== "audio-levels") return;
    g.clearRect(0, 0, c.width, c.height);
    const n = Math.floor(c.width / 9), half = Math.floor(n / 2);
    for (let i = 0; i < n; i++) {
      const l = Math.min(1, 15 * (i < half ? p.mic : p.speaker)), bh = Math.max(3, l * (c.height / 2) * 0.9);
      g.fillStyle = i < half ? "#a855f7" : "#10b981"; g.fillRect(i * 9, (c.height - bh) / 2, 6, bh);
    }
  };
  return true;`;
// With `linesAsEvents` the lines come as the shell delivers "transcript" events and the panel
// keeps its newest 300 bubbles; otherwise the page adds one itself every 1.5 s.
const DASHBOARD_FLOOR = (linesAsEvents: boolean) => `
  document.body.style.cssText = "margin:0;background:#1c1c1e;color:#eee;font:13px system-ui,sans-serif";
  let html = '<div style="position:fixed;bottom:64px;left:200px;width:500px;height:288px;overflow:auto;padding:8px 12px">';
  for (let i = 0; i < 300; i++) html += '<div style="margin:4px 0 4px ' + (i % 2 ? "0" : "auto") + ';max-width:85%;width:fit-content;background:#2d4fb0;padding:6px 10px;border-radius:10px">' +
    '<span style="display:block;font-size:10px">' + (i % 2 ? "System" : "Mic") + ' 10:00:00 AM</span>line ' + i + ' of the meeting: we went over the figures for the next quarter and agreed on the plan</div>';
  html += '</div><div style="position:fixed;bottom:12px;left:400px;display:flex;align-items:flex-end;height:16px">' +
    '<i style="display:inline-block;width:3px;margin:0 1px;background:#3c3"></i>'.repeat(3) + '</div>';
  document.body.innerHTML = html;
  const panel = document.querySelector("div"); panel.scrollTop = panel.scrollHeight;
  let n = 300;
  const add = (text) => {
    const b = panel.lastElementChild.cloneNode(true);
    b.lastChild.textContent = text;
    panel.append(b);
    panel.firstElementChild.remove();
    panel.scrollTop = panel.scrollHeight;
  };
  if (!${linesAsEvents}) setInterval(() => {
    panel.insertAdjacentHTML("beforeend", panel.lastElementChild.outerHTML.replace(/line \\d+/, "line " + n++));
    panel.scrollTop = panel.scrollHeight;
  }, 1500);
  const bars = document.querySelectorAll("i");
  window.__ostrelDispatchEvent = (name, p) => {
    if (name === "transcript") return add(p.text);
    if (name !== "audio-levels") return;
    const h = (v, floor) => Math.max(floor, Math.min(100, v)) + "%";
    bars[0].style.height = h(p.mic * 1500, 20); bars[1].style.height = h((p.mic + p.speaker) * 750, 30); bars[2].style.height = h(p.speaker * 1500, 15);
  };
  return true;`;

// What a stop adds to the dashboard floor: the playback view's audio element, which loads the
// recording's metadata (as the player must, for its duration) from a file as the program writes
// one. The page is a file of FLOOR_DIR, so that it may load the audio beside it.
const PLAYER_FLOOR = `
  const a = document.createElement("audio");
  a.preload = "metadata"; a.src = "recording.wav";
  document.body.append(a);
  const d = await new Promise((done) => { a.onloadedmetadata = () => done(a.duration); a.onerror = () => done(NaN); });
  if (!(d > 0)) throw new Error("the floor's player loaded no metadata");
  return d;`;

// The polls an idle window makes: the status read once a second through the page's handler, as
// the page's status store makes it, answered at once by the window's UI process as the program
// answers it while nothing records.
const STATUS_ANSWER = JSON.stringify({ ok: true, value: { is_recording: false, is_paused: false, session_id: null } });
const STATUS_POLL = `
  const h = window.webkit.messageHandlers.ostrel;
  let polling = false;
  setInterval(() => { if (polling) return; polling = true;
    h.postMessage({ cmd: "get_recording_status", args: {} }).then((r) => JSON.parse(r)).finally(() => (polling = false)); }, 1000);
  return true;`;

/** A floor window: its UI, web and network processes and the X server over one window. */
async function measureFloor(display: string, xvfb: number, size: [number, number], page: string, events: boolean, polled = false): Promise<Record<string, number>> {
  const env: Record<string, string> = events ? { OSTREL_PAGE_EVENTS_MS: "100" } : {};
  if (polled) env.OSTREL_PAGE_ANSWER = STATUS_ANSWER;
  const w = await PageWindow.open(WINDOW, ["about:blank", String(size[0]), String(size[1])], display, env);
  try {
    const web = await w.webProcess();
    await w.run(page);
    if (polled) await w.run(STATUS_POLL);
    await sleep(5000);
    const net = descendants(w.child.pid!, "WebKitNetworkPr")[0];
    return await shares({ ui: w.child.pid!, web, ...(net ? { net } : {}), xvfb }, WINDOW_S);
  } finally {
    await w.close();
  }
}

/**
 * The dashboard floor's web process memory (KiB) at the points where ours is read, fed the same
 * events as the shell delivers them: the levels ten times a second, the 80 lines at once and then
 * one every 1.5 s over a window, the rest of the 2,400 at once and a window again; then the
 * levels end, as at a stop.
 */
async function measureFloorMemory(display: string): Promise<MemoryReadings & { uiGrown: number }> {
  const w = await PageWindow.open(WINDOW, [`file://${FLOOR_DIR}/blank.html`, "900", "650"], display, { OSTREL_PAGE_EVENTS_MS: "100" });
  try {
    const web = await w.webProcess();
    await w.run(DASHBOARD_FLOOR(true));
    const line = (i: number) => w.run(`#event transcript ${JSON.stringify(lineOf(i))}`);
    const feed = async (from: number, to: number) => {
      for (let i = from; i < to; i++) await line(i);
    };
    const lineEvery = async (seconds: number) => {
      const end = Date.now() + seconds * 1000;
      for (let i = 100000; Date.now() < end; i++) await Promise.all([line(i), sleep(1500)]);
    };
    await sleep(5000);
    const start = rssKiB(web);
    const startParts = parts(web);
    const uiStart = rssKiB(w.child.pid!);
    await feed(0, SHORT_LINES);
    await sleep(10000);
    await lineEvery(WINDOW_S);
    const at2 = rssKiB(web);
    await feed(SHORT_LINES, LONG_LINES);
    await sleep(15000);
    await lineEvery(WINDOW_S);
    const at60 = rssKiB(web);
    const at60Parts = parts(web);
    await w.run("#stop-events");
    await w.run(PLAYER_FLOOR);
    await sleep(AFTER_STOP_S * 1000);
    return { start, at2, at60, afterStop: rssKiB(web), startParts, at60Parts, afterStopParts: parts(web), uiGrown: rssKiB(w.child.pid!) - uiStart };
  } finally {
    await w.close();
  }
}

const range = (xs: number[], digits = 1) => {
  const lo = Math.min(...xs).toFixed(digits), hi = Math.max(...xs).toFixed(digits);
  return lo === hi ? lo : `${lo}–${hi}`;
};
const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b), m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
/** Ours and the floor as ranges over the runs, the ratio of the medians, the goal against it. */
function report(name: string, ours: number[], floor: number[], unit: string, goal: number | null, whyNot = "", digits = 1) {
  const r = median(ours) / median(floor);
  const verdict = goal === null ? "(no goal)" : `goal <= ${goal}x: ${r <= goal ? "met" : `NOT met${whyNot}`}`;
  console.log(`${name.padEnd(52)} ours ${range(ours, digits).padStart(11)}  floor ${range(floor, digits).padStart(11)} ${unit.padEnd(3)} ${r.toFixed(2).padStart(6)}x  ${verdict}`);
}
const step = (what: string) => process.env.OSTREL_BENCH_VERBOSE && console.error(`${new Date().toISOString().slice(11, 19)} ${what}`);
const fmt = (o: Record<string, number>) => Object.entries(o).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(", ");

const x = await startXvfb();
const xvfb = x.child.pid!;
const pulse = await within(30000, "the sound server's start", PulseServer.start());
const tone = path.join(pulse.dir, "tone.wav");
await run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "30", "sine", "440", "vol", "0.1"]);
pulse.play("micsink", tone);
pulse.play("spk", tone);
// The floor's recording: as long as ours when it stops, 48 kHz mono 16-bit as the program writes it.
const FLOOR_DIR = await mkdtemp(path.join(os.tmpdir(), "ostrel-live-floor-"));
writeFileSync(path.join(FLOOR_DIR, "blank.html"), "<!doctype html><html><body></body></html>");
await run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", path.join(FLOOR_DIR, "recording.wav"), "synth", "180", "sine", "440", "vol", "0.1"]);
const ours: Ours[] = [];
/** How much each kind of resident memory grew between two readings of every run, as a range (MiB). */
const grownBy = <T,>(of: T[], readings: (r: T) => [Parts, Parts]) => (kind: keyof Parts) =>
  range(of.map((r) => { const [from, to] = readings(r); return (to[kind] - from[kind]) / 1024; }));
const anonAndFile = (grown: (kind: keyof Parts) => string) => `${grown("RssAnon")} MiB anonymous, ${grown("RssFile")} MiB file-backed`;
const floors: {
  pipeline: number; pipelineGrown: number; pipelineParts: Parts; dashWindow: Parts & { VmRSS: number };
  idle: Record<string, number>; bar: Record<string, number>; dashboard: Record<string, number>;
  dashboardRss: Awaited<ReturnType<typeof measureFloorMemory>>;
}[] = [];
const load: string[] = [];
const windowsOurs: WindowsReading[] = [];
const windowsFloors: WindowsReading[] = [];
const idleFloors: { idle: Record<string, number>; polled: Record<string, number>; detection: { idle: number; detecting: number } }[] = [];
try {
  for (let i = 0; i < RUNS; i++) {
    load.push(os.loadavg()[0].toFixed(1));
    if (WINDOWS_ONLY) {
      step("waiting for the port lock");
      const release = await portLock();
      try {
        windowsOurs.push(await measureWindows(x.display, xvfb, pulse));
      } finally {
        release();
      }
      const o = windowsOurs[i];
      console.log(`run ${i + 1}: ours ${fmt(o.shares)}; wake-ups a second of the main process: ${topWakes(o.wakes)}`);
      windowsFloors.push(await measureWindowsFloor(x.display, xvfb));
      const f = windowsFloors[i];
      console.log(`  floor ${fmt(f.shares)}; wake-ups a second of its two UI processes: ${topWakes(f.wakes)}`);
      continue;
    }
    if (GROWTH_ONLY) {
      step("waiting for the port lock");
      const release = await portLock();
      try {
        await measureGrowth(x.display, pulse);
      } finally {
        release();
      }
      continue;
    }
    if (IDLE_ONLY) {
      const o = await measureOurs(x.display, xvfb, pulse);
      ours.push(o);
      const idle = await measureFloor(x.display, xvfb, [350, 60], BAR_FLOOR(false), false);
      const polled = await measureFloor(x.display, xvfb, [350, 60], BAR_FLOOR(false), false, true);
      const detection = await measureDetection(x.display, pulse);
      idleFloors.push({ idle, polled, detection });
      console.log(`run ${i + 1}: idle ${fmt(o.idle)} | still bar ${fmt(idle)} | still bar polled ${fmt(polled)} | the bridge ${fmt(detection)}`);
      continue;
    }
    step("waiting for the port lock");
    const release = await portLock();
    step("locked");
    let pipeline: Awaited<ReturnType<typeof measurePipeline>>;
    try {
      ours.push(await measureOurs(x.display, xvfb, pulse));
      pipeline = await measurePipeline(pulse);
    } finally {
      release();
    }
    const dashWindow = await measureDashboardWindow(x.display, pulse);
    const o = ours[ours.length - 1];
    if (MEMORY_ONLY) {
      floors.push({ pipeline: pipeline.cpu, pipelineGrown: pipeline.grown, pipelineParts: pipeline.grownParts, dashWindow, idle: {}, bar: {}, dashboard: {}, dashboardRss: { ...o.dashRss, uiGrown: 0 } });
      console.log(`run ${i + 1} memory (KiB): program before ${o.programRss.before}, ${AFTER_STOP_S} s after the stop ${o.programRss.afterFirst}`);
    } else {
      console.log(`run ${i + 1}: idle ${fmt(o.idle)} | bar ${fmt(o.bar)} | dashboard at 2 min ${fmt(o.dash2)} | at 60 min ${fmt(o.dash60)}`);
      const idle = await measureFloor(x.display, xvfb, [350, 60], BAR_FLOOR(false), false);
      idleFloors.push({ idle, polled: await measureFloor(x.display, xvfb, [350, 60], BAR_FLOOR(false), false, true), detection: await measureDetection(x.display, pulse) });
      const bar = await measureFloor(x.display, xvfb, [350, 60], BAR_FLOOR(true), true);
      const dashboard = await measureFloor(x.display, xvfb, [900, 650], DASHBOARD_FLOOR(false), true);
      const dashboardRss = await measureFloorMemory(x.display);
      floors.push({ pipeline: pipeline.cpu, pipelineGrown: pipeline.grown, pipelineParts: pipeline.grownParts, dashWindow, idle, bar, dashboard, dashboardRss });
      console.log(`  floors: pipeline ${pipeline.cpu.toFixed(1)} | still bar ${fmt(idle)} | bar fed events ${fmt(bar)} | dashboard page fed events ${fmt(dashboard)}`);
      console.log(`  memory (KiB): program before ${o.programRss.before}, ${AFTER_STOP_S} s after each stop ${o.programRss.afterFirst} and ${o.programRss.afterSecond}; dashboard web process ${JSON.stringify(o.dashRss)}, its floor ${JSON.stringify(floors[i].dashboardRss)}`);
    }
    console.log(`  memory floors (KiB grown): the bridge ${AFTER_STOP_S} s after its recording's stop ${pipeline.grown}; the dashboard window opened alone ${JSON.stringify(dashWindow)}`);
  }
  load.push(os.loadavg()[0].toFixed(1));
  if (WINDOWS_ONLY) {
    console.log(`\n${RUNS} runs of ${WINDOW_S} s windows, recording with the bar and the dashboard shown; % of one core; load average (1 min) over the runs: ${load.join(", ")} on ${os.cpus().length} cores`);
    const o = windowsOurs.map((r) => r.shares), f = windowsFloors.map((r) => r.shares);
    report("the bar's web process (floor: the plain bar page's)", o.map((r) => r.barWeb), f.map((r) => r.barWeb), "%", CPU_GOAL, "", 2);
    report("the dashboard's web process (floor: the plain dashboard page's)", o.map((r) => r.dashWeb), f.map((r) => r.dashWeb), "%", CPU_GOAL, "", 2);
    report("the main process's own share (floor: both windows' UI processes)", o.map((r) => r.own), f.map((r) => r.barUi + r.dashUi), "%", CPU_GOAL, "", 2);
    report("  the main process whole, recording and recognition with it", o.map((r) => r.program), f.map((r) => r.barUi + r.dashUi), "%", null, "", 2);
    report("  the X server", o.map((r) => r.xvfb), f.map((r) => r.xvfb), "%", null, "", 2);
  } else if (GROWTH_ONLY) process.exitCode = 0;
  else console.log(`\n${RUNS} runs of ${WINDOW_S} s windows; % of one core; load average (1 min) over the runs: ${load.join(", ")} on ${os.cpus().length} cores`);
  if (!MEMORY_ONLY && !GROWTH_ONLY && !WINDOWS_ONLY) {
    // Idle: beside an empty window, and beside one that makes the page's polls (the status read
    // once a second); the program's own pass of meeting detection every 3 s comes on top of ours.
    const idleOurs = ours.map((o) => o.idle.program + o.idle.barWeb + o.idle.net + o.idle.xvfb);
    report("idle, bar shown: program + web + network + X", idleOurs, idleFloors.map((f) => sum(f.idle)), "%", null, "", 2);
    // The polls' own cost: WebKit's for the status read (the polled window) and the detection
    // pass's (the bridge detecting, less the bridge idle).
    const detectionCost = (f: (typeof idleFloors)[number]) => Math.max(0, f.detection.detecting - f.detection.idle);
    report("  against the polls alone: a still bar polled once a second + detection's passes", idleOurs,
      idleFloors.map((f) => sum(f.polled) + detectionCost(f)), "%", null, "", 2);
    report("  the program (floor: that window's UI process + detection's passes)", ours.map((o) => o.idle.program),
      idleFloors.map((f) => f.polled.ui + detectionCost(f)), "%", null, "", 2);
    report("  the bar's web process (floor: that window's)", ours.map((o) => o.idle.barWeb), idleFloors.map((f) => f.polled.web), "%", null, "", 2);
  }
  if (!IDLE_ONLY && !GROWTH_ONLY && !WINDOWS_ONLY) {
  if (!MEMORY_ONLY) {
    report("recording, bar only: program + web + network + X (floor: pipeline + window)", ours.map((o) => o.bar.program + o.bar.barWeb + o.bar.net + o.bar.xvfb),
      floors.map((f) => f.pipeline + sum(f.bar)), "%", CPU_GOAL);
    report("  of which the bar's web process", ours.map((o) => o.bar.barWeb), floors.map((f) => f.bar.web), "%", null);
    report("  of which the program (floor: the pipeline)", ours.map((o) => o.bar.program), floors.map((f) => f.pipeline), "%", null);
    report("  the program's window threads + web + network + X", ours.map((o) => o.bar.windowThreads + o.bar.barWeb + o.bar.net + o.bar.xvfb), floors.map((f) => sum(f.bar)), "%", CPU_GOAL);
    report("recording, dashboard live at 2 min: its web process", ours.map((o) => o.dash2.dashWeb), floors.map((f) => f.dashboard.web), "%", CPU_GOAL);
    report("  at 60 min: its web process", ours.map((o) => o.dash60.dashWeb), floors.map((f) => f.dashboard.web), "%", CPU_GOAL);
    report("  at 60 min against 2 min (floor: 2 min)", ours.map((o) => o.dash60.dashWeb), ours.map((o) => o.dash2.dashWeb), "%", FLAT_GOAL);
    report("  program at 2 min (floor: pipeline)", ours.map((o) => o.dash2.program), floors.map((f) => f.pipeline), "%", null);
    report("dashboard resident at 60 min against 2 min", ours.map((o) => o.dashRss.at60 / 1024), ours.map((o) => o.dashRss.at2 / 1024), "MiB", FLAT_GOAL);
    report("  the floor page fed the same events (no goal)", floors.map((f) => f.dashboardRss.at60 / 1024), floors.map((f) => f.dashboardRss.at2 / 1024), "MiB", null);
    report("  grown from 2 to 60 min, ours against the floor's", ours.map((o) => (o.dashRss.at60 - o.dashRss.at2) / 1024),
      floors.map((f) => (f.dashboardRss.at60 - f.dashboardRss.at2) / 1024), "MiB", null);
    // After the stop the view turns to playback, whose player loads the recording's metadata; the
    // floor page loads the same metadata after its stop.
    const floorAfterStop = floors.map((f) => f.dashboardRss.afterStop / f.dashboardRss.start);
    const floorAbove = floorAfterStop.filter((r) => r > FLAT_GOAL).length;
    report(`  ${AFTER_STOP_S} s after the stop against its start`, ours.map((o) => o.dashRss.afterStop / 1024), ours.map((o) => o.dashRss.start / 1024), "MiB", FLAT_GOAL,
      floorAbove ? `; the floor page alone is above it in ${floorAbove} of ${floors.length} runs (${range(floorAfterStop, 3)}x)` : "");
    report("  the floor page fed the same events, then given the player (no goal)", floors.map((f) => f.dashboardRss.afterStop / 1024), floors.map((f) => f.dashboardRss.start / 1024), "MiB", null);
    report("  grown from its start, ours against the floor's", ours.map((o) => (o.dashRss.afterStop - o.dashRss.start) / 1024),
      floors.map((f) => (f.dashboardRss.afterStop - f.dashboardRss.start) / 1024), "MiB", null);
    const oursRss = ours.map((o) => o.dashRss), floorRss = floors.map((f) => f.dashboardRss);
    const sinceStart = (r: MemoryReadings): [Parts, Parts] => [r.startParts, r.afterStopParts];
    const byTheStop = (r: MemoryReadings): [Parts, Parts] => [r.at60Parts, r.afterStopParts];
    console.log(`    since the start, of ours ${anonAndFile(grownBy(oursRss, sinceStart))}; of the floor's ${anonAndFile(grownBy(floorRss, sinceStart))}`);
    console.log(`    what the stop and the player add (60 min to ${AFTER_STOP_S} s after the stop): ours ${anonAndFile(grownBy(oursRss, byTheStop))}; the floor's ${anonAndFile(grownBy(floorRss, byTheStop))}`);
  }
  const grown = ours.map((o) => (o.programRss.afterFirst - o.programRss.before) / 1024);
  // A stop brings the dashboard forward, a window the user then sees: what the recording itself
  // leaves is the growth less that window's cost, measured alone in a fresh program. The floor of
  // that is what the pipeline alone keeps (code and tables run for the first time, the pools'
  // threads), and of the whole growth the pipeline and the window together.
  const windowGrown = floors.map((f) => f.dashWindow.VmRSS / 1024);
  const left = grown.map((g, i) => g - windowGrown[i]);
  const pipelineGrown = floors.map((f) => f.pipelineGrown / 1024);
  const floorGrown = pipelineGrown.map((p, i) => p + windowGrown[i]);
  const floorAbove = floorGrown.filter((f) => f > RESIDENT_GOAL_MIB).length;
  const whole = Math.max(...grown) <= RESIDENT_GOAL_MIB ? "met"
    : floorAbove ? `NOT met; the floor alone is above it in ${floorAbove} of ${floorGrown.length} runs` : "NOT met";
  console.log(`program resident ${AFTER_STOP_S} s after the first recording's stop, less before it: ${range(grown)} MiB; floor, the pipeline alone + the dashboard window alone: ${range(floorGrown)} MiB (${(median(grown) / median(floorGrown)).toFixed(2)}x)  goal <= ${RESIDENT_GOAL_MIB} MiB: ${whole}`);
  console.log(`  less the dashboard window the stop brings forward (${range(windowGrown)} MiB alone, of it shared ${range(floors.map((f) => f.dashWindow.RssShmem / 1024))} MiB): ${range(left)} MiB; floor, the pipeline alone (the bridge, ${AFTER_STOP_S} s after its stop): ${range(pipelineGrown)} MiB  goal <= ${RESIDENT_GOAL_MIB} MiB: ${Math.max(...left) <= RESIDENT_GOAL_MIB ? "met" : "NOT met"}`);
  const programGrownBy = grownBy(ours, (o) => [o.programRss.beforeParts, o.programRss.afterFirstParts]);
  console.log(`  of which anonymous memory (heaps and stacks): ${programGrownBy("RssAnon")} MiB; file-backed (code and data run for the first time): ${programGrownBy("RssFile")} MiB; shared (X and sound server buffers): ${programGrownBy("RssShmem")} MiB`);
  const none: Parts = { RssAnon: 0, RssFile: 0, RssShmem: 0 };
  console.log(`  the floors by kind: the pipeline ${anonAndFile(grownBy(floors, (f) => [none, f.pipelineParts]))}; the window ${anonAndFile(grownBy(floors, (f) => [none, f.dashWindow]))}, ${grownBy(floors, (f) => [none, f.dashWindow])("RssShmem")} MiB shared`);
  if (!MEMORY_ONLY) console.log(`  the floor window's UI process, delivering the floor page the same events (no goal): ${range(floors.map((f) => f.dashboardRss.uiGrown / 1024))} MiB grown`);
  if (!MEMORY_ONLY) console.log(`  after the second (with the dashboard opened meanwhile), less after the first: ${range(ours.map((o) => (o.programRss.afterSecond - o.programRss.afterFirst) / 1024))} MiB`);
  }
} finally {
  await pulse.stop();
  x.child.kill();
  await rm(FLOOR_DIR, { recursive: true, force: true });
}
process.exit(0);
