// Browser-test harness: builds the page, serves it through the fake bridge (or the real bridge
// program named by OSTREL_BRIDGE), runs a local analytics stand-in, and drives Debian's Chromium.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import type { AddressInfo } from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { FakeBridge } from "./fake-bridge";

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const REAL_BRIDGE = process.env.OSTREL_BRIDGE || "";
/**
 * The real bridge program's secret, which every request to it carries (it reads
 * OSTREL_BRIDGE_TOKEN). Kept in this process's environment, so the bridge and any window a
 * benchmark starts from here inherit it.
 */
export const BRIDGE_TOKEN = (process.env.OSTREL_BRIDGE_TOKEN ||= randomBytes(16).toString("hex"));
/** A project key of the configured form, for the stand-in only. */
export const TEST_ANALYTICS_KEY = "tst_" + "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
/** The cloud web app's addresses the test page is built with. */
export const TEST_CLOUD_WEB = { production: "https://web.ostrel.test", staging: "https://staging.web.ostrel.test" };

export interface AnalyticsEvent {
  event: string;
  properties: Record<string, unknown>;
  distinct_id: string;
}

/** Receives the page's usage events as the analytics service would. */
export class AnalyticsStandIn {
  readonly events: AnalyticsEvent[] = [];
  readonly keys: string[] = [];
  private server = http.createServer((req, res) => {
    const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "content-type" };
    if (req.method === "OPTIONS") return void res.writeHead(204, cors).end();
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/batch/") {
        const b = JSON.parse(body) as { api_key: string; batch: AnalyticsEvent[] };
        this.keys.push(b.api_key);
        this.events.push(...b.batch);
        res.writeHead(200, { ...cors, "content-type": "application/json" }).end("{}");
      } else res.writeHead(404, cors).end();
    });
  });
  address = "";

  async start(): Promise<string> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", r));
    this.address = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
    return this.address;
  }

  named(event: string): AnalyticsEvent[] {
    return this.events.filter((e) => e.event === event);
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
  }
}

function run(cmd: string, args: string[], env: NodeJS.ProcessEnv): Promise<void> {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { cwd: UI_DIR, env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "inherit"] });
    p.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} exited with ${code}`))));
  });
}

async function startRealBridge(
  pageDir: string,
  dataDir: string,
  analyticsHost: string,
  extraArgs: string[],
  program = REAL_BRIDGE,
): Promise<{ base: string; child: ChildProcess }> {
  const child = spawn(program, ["--page-dir", pageDir, ...extraArgs], {
    env: {
      ...process.env,
      XDG_DATA_HOME: dataDir,
      APPDATA: path.join(dataDir, "db"),
      HOME: dataDir,
      XDG_CONFIG_HOME: path.join(dataDir, "config"),
      // No session bus: the program never reaches the user's Secret Service or desktop.
      DBUS_SESSION_BUS_ADDRESS: "unix:path=" + path.join(dataDir, "no-bus"),
      OSTREL_ANALYTICS_HOST: analyticsHost,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise<number>((resolve, reject) => {
    let out = "";
    const t = setTimeout(() => reject(new Error("bridge did not report its port")), 20_000);
    child.stdout!.on("data", (d) => {
      out += d;
      const m = /^listening (\d+)/m.exec(out);
      if (m) {
        clearTimeout(t);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`bridge exited with ${code}`)));
  });
  return { base: `http://127.0.0.1:${port}`, child };
}

export interface OpenedPage {
  page: Page;
  console: string[];
  dialogs: string[];
}

export class Harness {
  base = "";
  /** The scripted bridge; null when the tests run against the real bridge program. */
  bridge: FakeBridge | null = null;
  readonly analytics = new AnalyticsStandIn();
  /** The real bridge's data home (XDG_DATA_HOME); its database lies in `db/recordings.db`. */
  dataDir = "";
  private context!: BrowserContext;
  private tmp = "";
  private child: ChildProcess | null = null;
  private bridgeArgs: string[] = [];
  private bridgeProgram: string | undefined;
  private pages: Page[] = [];

  /** Ends the real bridge program with SIGKILL, as a crash would, and starts it again on the same data. */
  async crashAndRestart(): Promise<void> {
    const old = this.child!;
    old.kill("SIGKILL");
    await new Promise((r) => (old.exitCode !== null || old.signalCode !== null ? r(null) : old.once("exit", r)));
    const r = await startRealBridge(path.join(this.tmp, "page"), this.dataDir, this.analytics.address, this.bridgeArgs, this.bridgeProgram);
    this.base = r.base;
    this.child = r.child;
  }

  /** Closes every window this harness opened (between tests, so none answers the next one). */
  async closeWindows(): Promise<void> {
    for (const p of this.pages.splice(0)) await p.close().catch(() => {});
  }

  /**
   * `bridgeArgs` go to the real bridge program after its page folder; `bridge` runs that program from
   * another path (a copy without the side programs beside it); `browser: false` starts no
   * Chromium (for a benchmark that opens the page in a window of its own).
   */
  static async open(opts: { bridgeArgs?: string[]; browser?: boolean; bridge?: string } = {}): Promise<Harness> {
    const h = new Harness();
    h.tmp = await mkdtemp(path.join(os.tmpdir(), "ostrel-ui-"));
    const pageDir = path.join(h.tmp, "page");
    await h.analytics.start();
    await run(process.execPath, ["build.mjs"], {
      OSTREL_UI_OUT: pageDir,
      OSTREL_ANALYTICS_KEY: TEST_ANALYTICS_KEY,
      OSTREL_ANALYTICS_HOST: h.analytics.address,
      OSTREL_CLOUD_WEB: TEST_CLOUD_WEB.production,
      OSTREL_CLOUD_WEB_STAGING: TEST_CLOUD_WEB.staging,
    });
    if (REAL_BRIDGE) {
      h.dataDir = path.join(h.tmp, "data");
      h.bridgeArgs = opts.bridgeArgs ?? [];
      h.bridgeProgram = opts.bridge;
      const r = await startRealBridge(pageDir, h.dataDir, h.analytics.address, h.bridgeArgs, h.bridgeProgram);
      h.base = r.base;
      h.child = r.child;
    } else {
      h.bridge = new FakeBridge(pageDir);
      h.base = await h.bridge.start();
    }
    if (opts.browser === false) return h;
    h.context = await chromium.launchPersistentContext(path.join(h.tmp, "profile"), {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      viewport: { width: 350, height: 60 },
    });
    return h;
  }

  /**
   * Opens the page as the window `label`; before its script runs, local storage (shared by every
   * window) is set to exactly `storage`.
   */
  async openWindow(
    label: string,
    storage: Record<string, string> = {},
    viewport = { width: 350, height: 60 },
    beforeLoad?: (page: Page) => Promise<void>,
  ): Promise<OpenedPage> {
    const page = await this.context.newPage();
    this.pages.push(page);
    await page.setViewportSize(viewport);
    const opened: OpenedPage = { page, console: [], dialogs: [] };
    page.on("console", (m) => opened.console.push(m.text()));
    page.on("dialog", (d) => {
      opened.dialogs.push(d.message());
      void d.accept();
    });
    await page.addInitScript((kv: Record<string, string>) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      localStorage.clear();
      for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
    }, storage);
    await beforeLoad?.(page);
    // A navigation cannot send the bridge's header: the page's address carries the secret.
    await page.goto(`${this.base}/?label=${encodeURIComponent(label)}&token=${BRIDGE_TOKEN}`);
    return opened;
  }

  /** Calls a command as the window `label` does; the answer's value, or throws its failure. */
  async invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, label = "main"): Promise<T> {
    const res = await this.fetch("/invoke", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ cmd, args, label }),
    });
    const r = (await res.json()) as { ok: boolean; value?: T; error?: string };
    if (!r.ok) throw new Error(r.error);
    return r.value as T;
  }

  /** A request to the bridge at `pathname`, with the bridge's secret. */
  fetch(pathname: string, init: RequestInit = {}): Promise<Response> {
    const headers = new Headers(init.headers);
    headers.set("X-Ostrel-Token", BRIDGE_TOKEN);
    return fetch(`${this.base}${pathname}`, { ...init, headers });
  }

  /** Emits an event to every window the way a page does, through the bridge. */
  async emit(event: string, payload: unknown = null): Promise<void> {
    await this.invoke("plugin:event|emit", { event, payload });
  }

  /** Waits until every window named has told the bridge it is ready. */
  async waitReady(...labels: string[]): Promise<void> {
    if (!this.bridge) return new Promise((r) => setTimeout(r, 500));
    await until(() => labels.every((l) => this.bridge!.readyLabels().includes(l)), 5000, `ready ${labels}`);
  }

  async close(): Promise<void> {
    await this.context?.close().catch(() => {});
    await this.bridge?.stop();
    if (this.child) {
      this.child.kill("SIGTERM");
      await new Promise((r) => this.child!.once("exit", r));
    }
    await this.analytics.stop();
    await rm(this.tmp, { recursive: true, force: true });
  }
}

export async function until(pred: () => boolean | Promise<boolean>, ms = 5000, what = "condition"): Promise<void> {
  const end = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Options for a test that needs scripted command answers (not available with the real bridge). */
export const scripted = { skip: REAL_BRIDGE ? "needs scripted answers of the fake bridge" : false };
