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

/** Starts a private X server on a free display; its number. */
export async function startXvfb(): Promise<{ display: string; child: ChildProcess }> {
  const child = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], { stdio: ["ignore", "pipe", "ignore"] });
  const n = await new Promise<string>((resolve, reject) => {
    child.stdout!.once("data", (d) => resolve(String(d).trim()));
    child.once("exit", (c) => reject(new Error(`Xvfb exited with ${c}`)));
  });
  return { display: `:${n}`, child };
}

/** A WebKitGTK window (bench_webkit_page and its arguments) that runs scripts (async function
 * bodies) in its page. */
export class PageWindow {
  private answers: ((line: string) => void)[] = [];
  private constructor(readonly child: ChildProcess) {
    createInterface({ input: child.stdout! }).on("line", (l) => this.answers.shift()?.(l));
  }

  static async open(program: string, args: string[], display: string, env: Record<string, string> = {}): Promise<PageWindow> {
    const child = spawn(program, args, {
      env: { ...process.env, DISPLAY: display, LIBGL_ALWAYS_SOFTWARE: "1", ...env },
      stdio: ["pipe", "pipe", "ignore"],
    });
    const w = new PageWindow(child);
    await new Promise<void>((r) => w.answers.push(() => r()));
    return w;
  }

  run<T = unknown>(body: string): Promise<T> {
    return new Promise((resolve, reject) => {
      this.answers.push((l) => (l.startsWith("ok ") ? resolve(JSON.parse(l.slice(3)) as T) : reject(new Error(l))));
      this.child.stdin!.write(body.replace(/\n\s*/g, " ") + "\n");
    });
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

  async close(): Promise<void> {
    this.child.stdin!.end();
    await new Promise((r) => this.child.once("exit", r));
  }
}
