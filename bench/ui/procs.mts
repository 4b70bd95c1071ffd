// What the page benchmarks read of processes and run beside them: CPU time and resident memory
// from /proc, a process's descendants by name, a private X server, and a WebKitGTK window
// (bench_webkit_page) that runs scripts in its page.
import { spawn, type ChildProcess } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";

const TICK = 100; // clock ticks per second of /proc (USER_HZ on Linux)
export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** CPU-seconds a process has used (all its threads). */
export function cpuSeconds(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) / TICK; // utime, stime (fields 14 and 15)
}

/** Resident memory of a process in KiB: all of it, or only its anonymous (heap and stack),
 * file-backed (code and mapped files) or shared-memory pages. */
export function rssKiB(pid: number, kind: "VmRSS" | "RssAnon" | "RssFile" | "RssShmem" = "VmRSS"): number {
  const m = new RegExp(`^${kind}:\\s+(\\d+)`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

/** CPU-seconds of the threads of a process that `pick` takes (by thread id and name). */
export function threadsSeconds(pid: number, pick: (tid: number, name: string) => boolean): number {
  let sum = 0;
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, "utf8");
      if (!pick(Number(t), stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")))) continue;
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      sum += (Number(f[11]) + Number(f[12])) / TICK;
    } catch {
      // gone meanwhile
    }
  }
  return sum;
}

/** CPU-seconds by thread name (threads of one name summed). */
export function threadSeconds(pid: number): Map<string, number> {
  const out = new Map<string, number>();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")).replace(/-\d+$/, "");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(name, (out.get(name) ?? 0) + (Number(f[11]) + Number(f[12])) / TICK);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** Wake-ups (context switches, voluntary or not) by thread name, threads of one name summed. */
export function threadWakes(pid: number): Map<string, number> {
  const out = new Map<string, number>();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${t}/status`, "utf8");
      const name = (/^Name:\s*(.*)$/m.exec(status)?.[1] ?? "?").replace(/-\d+$/, "");
      const n = [...status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s*(\d+)/gm)].reduce((a, m) => a + Number(m[1]), 0);
      out.set(name, (out.get(name) ?? 0) + n);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** The descendants of `pid` whose command name starts with `prefix`, oldest first. */
export function descendants(pid: number, prefix: string): number[] {
  const parent = new Map<number, number>();
  const comm = new Map<number, string>();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      comm.set(Number(d), stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")));
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const under = (p: number): boolean => {
    for (let q = parent.get(p); q; q = parent.get(q)) if (q === pid) return true;
    return false;
  };
  return [...comm].filter(([p, c]) => c.startsWith(prefix) && under(p)).map(([p]) => p).sort((a, b) => a - b);
}

/** A promise that fails with `what` when `ms` pass first. */
export function within<T>(ms: number, what: string, p: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms)));
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

/** Starts a private X server on a free display; its number. */
export async function startXvfb(): Promise<{ display: string; child: ChildProcess }> {
  const child = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], { stdio: ["ignore", "pipe", "ignore"] });
  const n = await within(30000, "Xvfb's display", new Promise<string>((resolve, reject) => {
    child.stdout!.once("data", (d) => resolve(String(d).trim()));
    child.once("exit", (c) => reject(new Error(`Xvfb exited with ${c}`)));
  })).catch((e) => {
    child.kill("SIGKILL");
    throw e;
  });
  return { display: `:${n}`, child };
}

/** A WebKitGTK window (bench_webkit_page and its arguments) that runs scripts (async function
 * bodies) in its page. Every wait on it has a limit, and its end (its web process's end ends it)
 * fails whatever still waits, with the window's last word. */
export class PageWindow {
  private answers: ((line: string) => void)[] = [];
  private ended: string | null = null;
  private readonly exited: Promise<void>;
  /** The last lines the window wrote to its standard error. */
  readonly said: string[] = [];
  private constructor(readonly child: ChildProcess) {
    createInterface({ input: child.stderr! }).on("line", (l) => this.said.push(l) > 10 && this.said.shift());
    createInterface({ input: child.stdout! }).on("line", (l) => {
      const next = this.answers.shift();
      if (next) next(l);
      else if (l.startsWith("error ")) this.ended = l.slice(6);
    });
    this.exited = new Promise((r) => child.once("exit", (code, signal) => {
      this.ended = `the window ended (${signal ?? `status ${code}`})${this.ended ? `: ${this.ended}` : ""}`;
      for (const a of this.answers.splice(0)) a(`error ${this.ended}`);
      r();
    }));
  }

  static async open(program: string, args: string[], display: string, env: Record<string, string> = {}, seconds = 60): Promise<PageWindow> {
    const child = spawn(program, args, {
      env: { ...process.env, DISPLAY: display, LIBGL_ALWAYS_SOFTWARE: "1", ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    // Written to after its end, the pipe fails; that end is reported by the waits themselves.
    child.stdin!.on("error", () => {});
    const w = new PageWindow(child);
    const ready = new Promise<void>((resolve, reject) => w.answers.push((l) => (l === "ready" ? resolve() : reject(new Error(`${program} ${args[0]}: ${l}`)))));
    await within(seconds * 1000, `${program} ${args[0]} loading`, ready).catch(async (e) => {
      await w.close();
      throw new Error(`${(e as Error).message}${w.said.length ? `; its last words: ${w.said.join(" | ")}` : ""}`);
    });
    return w;
  }

  /** Runs a script; fails when it has not answered within `seconds` or the window ends. */
  run<T = unknown>(body: string, seconds = 300): Promise<T> {
    if (this.ended) return Promise.reject(new Error(this.ended));
    const answer = new Promise<T>((resolve, reject) => {
      this.answers.push((l) => (l.startsWith("ok ") ? resolve(JSON.parse(l.slice(3)) as T) : reject(new Error(l))));
      this.child.stdin!.write(body.replace(/\n\s*/g, " ") + "\n");
    });
    return within(seconds * 1000, `the page's script ${body.slice(0, 80)}`, answer);
  }

  /** The window's web process (WebKitGTK starts one for this view). */
  async webProcess(): Promise<number> {
    for (let i = 0; i < 100; i++) {
      const found = descendants(this.child.pid!, "WebKitWebProces");
      if (found.length === 1) return found[0];
      await sleep(50);
    }
    throw new Error("no single web process found");
  }

  /** Ends the window: at the end of its input, or killed 10 s later. */
  async close(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin!.end();
      await within(10000, "the window's end", this.exited).catch(() => {
        this.child.kill("SIGKILL");
        return within(10000, "the killed window's end", this.exited);
      });
    }
  }
}
