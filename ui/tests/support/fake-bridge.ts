// A stand-in for the bridge program: serves a page folder on 127.0.0.1, answers POST /invoke from
// scripted handlers, carries events over /events WebSockets (queued until the page is ready) and
// records every call (GET /__fake/log).
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import type { AddressInfo } from "node:net";
import { WebSocketServer, type WebSocket } from "ws";

export type BridgeHandler = (args: Record<string, unknown>, label: string) => unknown;

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
  label: string;
  at: number;
}

interface Peer {
  label: string;
  ws: WebSocket;
  ready: boolean;
  queue: string[];
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** Commands of window and shell operations that simply succeed in the fake. */
const NULL_COMMANDS = [
  "plugin:window|start_dragging",
  "start_meeting_detection",
  "stop_meeting_detection",
  "open_dashboard_window",
  "open_setup_window",
  "close_transcript_window",
  "show_main_window",
  "hide_main_window",
  "set_window_manually_shown",
  "set_window_width",
  "set_notch_mode",
  "set_notch_expanded",
  "save_recording_transcript_file",
];

export class FakeBridge {
  readonly calls: BridgeCall[] = [];
  private handlers = new Map<string, BridgeHandler>();
  private peers: Peer[] = [];
  private server: http.Server;
  private wss = new WebSocketServer({ noServer: true });
  port = 0;

  constructor(private pageDir: string) {
    for (const c of NULL_COMMANDS) this.answer(c, null);
    this.answer("plugin:app|version", "0.1.38");
    this.answer("plugin:updater|check", null);
    this.answer("plugin:event|emit", (a: Record<string, unknown>) => {
      this.emit(String(a.event), a.payload ?? null);
      return null;
    });
    this.answer("get_recording_status", { is_recording: false, is_paused: false, session_id: null });
    this.answer("get_current_recording_id", null);
    this.answer("get_recording_transcript", null);
    this.answer("get_mic_muted", false);
    this.answer("get_speaker_muted", false);
    this.answer("get_menu_bar_mode", false);
    this.answer("get_notch_info", { has_notch: false, notch_width: 0, notch_height: 0, screen_width: 1920 });
    this.answer("list_installed_models", ["ggml-base.en.bin"]);
    this.answer("is_feedback_configured", true);
    for (const c of ["check_microphone_access", "check_system_audio_access", "check_accessibility_access"]) this.answer(c, true);
    this.server = http.createServer((req, res) => void this.serve(req, res));
    this.server.on("upgrade", (req, socket, head) => {
      const url = new URL(req.url ?? "/", "http://x");
      if (url.pathname !== "/events") return socket.destroy();
      this.wss.handleUpgrade(req, socket, head, (ws) => this.attach(ws, url.searchParams.get("label") ?? "main"));
    });
  }

  async start(): Promise<string> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", r));
    this.port = (this.server.address() as AddressInfo).port;
    return `http://127.0.0.1:${this.port}`;
  }

  async stop(): Promise<void> {
    for (const p of this.peers) p.ws.terminate();
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
  }

  answer(cmd: string, value: BridgeHandler | unknown): this {
    this.handlers.set(cmd, typeof value === "function" ? (value as BridgeHandler) : () => value);
    return this;
  }

  fail(cmd: string, text: string): this {
    return this.answer(cmd, () => {
      throw new Error(text);
    });
  }

  /** Sends an event to every window; a window that is not ready gets it when it is. */
  emit(event: string, payload: unknown = null): void {
    const msg = JSON.stringify({ event, payload });
    for (const p of this.peers) {
      if (p.ready) p.ws.send(msg);
      else p.queue.push(msg);
    }
  }

  called(cmd: string, label?: string): BridgeCall[] {
    return this.calls.filter((c) => c.cmd === cmd && (label === undefined || c.label === label));
  }

  readyLabels(): string[] {
    return this.peers.filter((p) => p.ready).map((p) => p.label);
  }

  private attach(ws: WebSocket, label: string): void {
    const peer: Peer = { label, ws, ready: false, queue: [] };
    this.peers.push(peer);
    ws.on("message", (data) => {
      try {
        if (JSON.parse(String(data)).ready === true && !peer.ready) {
          peer.ready = true;
          for (const m of peer.queue.splice(0)) ws.send(m);
        }
      } catch {
        // not ours
      }
    });
    ws.on("close", () => (this.peers = this.peers.filter((p) => p !== peer)));
  }

  private async serve(req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", "http://x");
    if (req.method === "POST" && url.pathname === "/invoke") {
      let body = "";
      for await (const chunk of req) body += chunk;
      const { cmd, args, label } = JSON.parse(body) as { cmd: string; args?: Record<string, unknown>; label?: string };
      const call = { cmd, args: args ?? {}, label: label ?? "main", at: Date.now() };
      this.calls.push(call);
      let reply;
      const h = this.handlers.get(cmd);
      try {
        if (!h) throw new Error(`Command ${cmd} is not available in this build`);
        reply = { ok: true, value: (await h(call.args, call.label)) ?? null };
      } catch (e) {
        reply = { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(reply));
      return;
    }
    if (req.method === "GET" && url.pathname === "/__fake/log") {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(this.calls));
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).replace(/^\/+/, "");
    const file = path.resolve(this.pageDir, rel);
    if (!file.startsWith(path.resolve(this.pageDir) + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" }).end(data);
    } catch {
      res.writeHead(404).end();
    }
  }
}

/**
 * A small native recorder behind the fake: start announces itself as the engine does (events while
 * the command runs) and answers the recording id; stop runs the teardown events.
 */
export function fakeRecorder(bridge: FakeBridge, id = "recording_20261215_050000") {
  // `paused` is set by a test that emits the pause events itself, so a status poll agrees with them.
  const state = { recording: false, paused: false, id: null as string | null };
  bridge.answer("get_recording_status", () => ({ is_recording: state.recording, is_paused: state.paused, session_id: state.id }));
  bridge.answer("get_current_recording_id", () => state.id);
  bridge.answer("start_recording", () => {
    if (state.recording) throw new Error("Already recording");
    state.recording = true;
    state.id = id;
    bridge.emit("force-status-update");
    bridge.emit("recording-started", id);
    bridge.emit("recording-started");
    bridge.emit("started");
    bridge.emit("force-status-update");
    return id;
  });
  bridge.answer("stop_recording", () => {
    const was = state.id;
    state.recording = false;
    state.paused = false;
    state.id = null;
    for (const e of ["recording-stopped", "session-stopped", "stopped"]) bridge.emit(e, was);
    bridge.emit("force-status-update");
    return null;
  });
  return state;
}
