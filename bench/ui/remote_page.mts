// One window of the running program (started with WEBKIT_INSPECTOR_HTTP_SERVER), reached through
// WebKit's remote inspector, for the page benchmarks: scripts run in it and their values.
import { spawn, type ChildProcess } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { rm } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { descendants, sleep } from "./procs.mts";

const WebSocket = createRequire(new URL("../../ui/package.json", import.meta.url))("ws") as typeof import("ws").default;

/** One window of the running program, through WebKit's remote inspector. */
export class Inspected {
  private static pages = new Map<string, Inspected>();
  private pending = new Map<number, (v: unknown) => void>();
  private next = 1;
  private constructor(private ws: import("ws").default, private target: string) {}

  static async open(port: number, label: string, seconds = 30): Promise<Inspected> {
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      const html = await (await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(5000) }).catch(() => null))?.text().catch(() => "");
      for (const m of (html ?? "").matchAll(/\/socket\/\d+\/\d+\/WebPage/g)) {
        // A page takes one inspector at a time: a second connection ends the first, so each
        // page is connected once and kept.
        let w = Inspected.pages.get(m[0]);
        if (!w) {
          w = (await Inspected.connect(port, m[0]).catch(() => null)) ?? undefined;
          if (!w) continue;
          Inspected.pages.set(m[0], w);
        }
        // A busy page answers late: it is waited for as long as the opening may take.
        if ((await w.raw("window.__OSTREL_LABEL__ || ''", Math.max(30000, end - Date.now())).catch(() => "")) === label) return w;
      }
      await sleep(300);
    }
    throw new Error(`no window labelled ${label}`);
  }

  private static async connect(port: number, socket: string): Promise<Inspected> {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${socket}`);
    let w: Inspected | null = null;
    const target = new Promise<string>((resolve, reject) => {
      ws.on("message", (data) => {
        const msg = JSON.parse(String(data));
        if (msg.method === "Target.targetCreated") resolve(msg.params.targetInfo.targetId);
        else if (msg.method === "Target.dispatchMessageFromTarget") {
          const inner = JSON.parse(msg.params.message);
          w?.pending.get(inner.id)?.(inner.result?.wasThrown ? undefined : inner.result?.result?.value);
          w?.pending.delete(inner.id);
        }
      });
      ws.on("error", reject);
      ws.on("close", () => reject(new Error("the inspector's connection closed")));
      setTimeout(() => reject(new Error("no page target")), 3000);
    });
    w = new Inspected(ws, await target);
    return w;
  }

  private raw(expression: string, ms = 30000): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = this.next++;
      const late = setTimeout(() => reject(new Error("the inspector did not answer")), ms);
      this.pending.set(id, (v) => (clearTimeout(late), resolve(v)));
      const message = JSON.stringify({ id, method: "Runtime.evaluate", params: { expression, returnByValue: true } });
      this.ws.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: this.target, message } }));
    });
  }

  /** Runs an async function body in the page; its value (at most `seconds` later). */
  async run<T = unknown>(body: string, seconds = 120): Promise<T> {
    const slot = `__bench${this.next}`;
    const end = Date.now() + seconds * 1000;
    await this.raw(`window.${slot} = undefined; (async () => { ${body} })().then((v) => (window.${slot} = JSON.stringify({ v: v ?? null })), (e) => (window.${slot} = JSON.stringify({ e: String(e) }))); 0`, Math.max(30000, end - Date.now()));
    for (;;) {
      const r = (await this.raw(`window.${slot}`, Math.max(30000, end - Date.now()))) as string | undefined;
      if (r !== undefined) {
        const o = JSON.parse(r);
        if ("e" in o) throw new Error(o.e);
        return o.v as T;
      }
      if (Date.now() > end) throw new Error(`no answer from the page to: ${body.slice(0, 200)}`);
      await sleep(50);
    }
  }

  /** Waits until the expression is truthy. */
  async until(expression: string, seconds = 30): Promise<void> {
    await this.run(`const end = Date.now() + ${seconds * 1000}; while (!(${expression})) { if (Date.now() > end) throw new Error(${JSON.stringify("never: " + expression)}); await new Promise((r) => setTimeout(r, 100)); }`);
  }

  /** Ends this page's connection: an inspector connected to a page costs it CPU of its own. */
  close(): void {
    for (const [k, w] of Inspected.pages) if (w === this) Inspected.pages.delete(k);
    this.ws.close();
  }

  /** Ends every connection. */
  static closeAll(): void {
    for (const w of Inspected.pages.values()) w.ws.close();
    Inspected.pages.clear();
  }
}

// In a window of the program: a command through the page's own handler.
export const CALL = `const call = async (cmd, args = {}) => { const r = await window.webkit.messageHandlers.ostrel.postMessage({ cmd, args });
  const o = typeof r === "string" ? JSON.parse(r) : r; if (!o.ok) throw new Error(o.error); return o.value; };`;

/**
 * The program as a user starts it, on `display`, with `dir` as its home and data folders and
 * WebKit's inspector on a port of its own, once its bar has rendered: its process, the bar's
 * window and the port. `close` ends it and removes `dir`.
 */
export async function startProgram(program: string, display: string, dir: string, env: Record<string, string> = {}) {
  const port = 20000 + Math.floor(Math.random() * 20000);
  const log = path.join(dir, "run.log");
  writeFileSync(log, "");
  const child: ChildProcess = spawn("sh", ["-c", `exec dbus-run-session -- "${program}" >"${log}" 2>&1`], {
    env: {
      ...process.env, DISPLAY: display, HOME: dir, XDG_DATA_HOME: path.join(dir, "data"), XDG_CONFIG_HOME: path.join(dir, "config"),
      APPDATA: path.join(dir, "db"), OSTREL_WEBKIT_CONSOLE: "1", WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`, ...env,
    },
    stdio: "ignore",
    detached: true,
  });
  const exited = new Promise((r) => child.once("exit", r));
  const close = async () => {
    Inspected.closeAll();
    for (const p of descendants(child.pid!, "ostrel")) process.kill(p, "SIGTERM");
    await Promise.race([exited, sleep(10000)]);
    try {
      process.kill(-child.pid!, "SIGKILL");
    } catch {
      // the whole group has ended
    }
    await rm(dir, { recursive: true, force: true });
  };
  try {
    for (let i = 0; !readFileSync(log, "utf8").includes("[Page] First render of the bar"); i++) {
      if (i > 600) throw new Error("the bar never rendered");
      await sleep(100);
    }
    const pid = descendants(child.pid!, "ostrel")[0];
    const bar = await Inspected.open(port, "main");
    return { program: pid, bar, port, close };
  } catch (e) {
    await close();
    throw e;
  }
}
