// The two transports of the page bridge: the program's WebKit script-message handler, and the
// HTTP/WebSocket transport of the test bridge program. Both deliver events into one EventHub.
import type { CommandArgs, CommandName, CommandResult, EventName, EventPayload, EventPayloadParam } from "./commands";
import { CommandError, EventHub, type EventHandler, type Ipc, unwrapReply } from "./ipc";

interface WebkitHandler {
  postMessage(msg: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    __OSTREL_LABEL__?: string;
    /** The shell's media server and its secret path, for audio elements (program only). */
    __OSTREL_MEDIA_BASE__?: string;
    __ostrelDispatchEvent?: (name: string, payload: unknown) => void;
    /** The program's web process extension: the same call as `postMessage`, carried as text. */
    __ostrelCall?: (msg: { cmd: string; args: Record<string, unknown> }) => Promise<unknown>;
    webkit?: { messageHandlers?: { ostrel?: WebkitHandler } };
  }
}

export interface PageIpc extends Ipc {
  /** Tells the native side that this page's listeners are installed; queued events follow. */
  ready(): void;
}

abstract class BaseIpc implements PageIpc {
  protected hub = new EventHub();
  abstract readonly label: string;
  /** Sends one call as the transport carries it and unwraps the answer. */
  protected abstract call<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  abstract ready(): void;

  invoke<K extends CommandName>(cmd: K, args?: CommandArgs<K>): Promise<CommandResult<K>> {
    return this.call(cmd, args ?? {});
  }

  listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) {
    return this.hub.listen(event, handler as EventHandler);
  }

  async emit<E extends EventName>(event: E, ...payload: EventPayloadParam<E>): Promise<void> {
    await this.invoke("plugin:event|emit", { event, payload: payload[0] ?? null });
  }
}

class WebkitIpc extends BaseIpc {
  readonly label: string;
  private readyCalled = false;
  /** How a call goes: through the program's web process extension where it is loaded (the same
   * answers, cheaper for both processes than the script-message handler), else the handler. */
  private send: (msg: { cmd: string; args: Record<string, unknown> }) => Promise<unknown>;

  constructor(handler: WebkitHandler) {
    super();
    this.label = window.__OSTREL_LABEL__ ?? "main";
    const native = window.__ostrelCall;
    this.send = typeof native === "function" ? native : (msg) => handler.postMessage(msg);
    window.__ostrelDispatchEvent = (name, payload) => this.hub.dispatch(name, payload);
  }

  protected async call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    const reply = await this.send({ cmd, args });
    // A long answer (a notes file of megabytes) waits in the shell, fetched once by its key.
    if (typeof reply === "string" && reply.startsWith('{"ok":true,"long":')) {
      const key = (JSON.parse(reply) as { long: string }).long;
      const res = await fetch(`/__reply/${encodeURIComponent(key)}`, { cache: "no-store" });
      if (!res.ok) throw new CommandError("The answer could not be fetched");
      return unwrapReply<T>(await res.text());
    }
    return unwrapReply<T>(reply);
  }

  ready(): void {
    if (this.readyCalled) return;
    this.readyCalled = true;
    this.invoke("plugin:event|ready", {}).catch((e) => console.error("[Events] Ready failed:", e));
  }
}

/**
 * The test bridge program's secret for this run, which it puts in the page's document when the
 * page was asked for with it; null elsewhere (the fake bridge asks for none).
 */
export function bridgeToken(): string | null {
  if (typeof document === "undefined") return null;
  return document.querySelector('meta[name="ostrel-bridge-token"]')?.getAttribute("content") || null;
}

class HttpIpc extends BaseIpc {
  readonly label: string;
  private socket: WebSocket | null = null;
  private isReady = false;
  private leaving = false;

  constructor() {
    super();
    this.label = new URLSearchParams(location.search).get("label") ?? "main";
    // Registered before any view's listener, so the views' last saves see it.
    window.addEventListener("pagehide", () => (this.leaving = true));
    window.addEventListener("pageshow", () => (this.leaving = false));
    this.connect();
  }

  private connect(): void {
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    // A browser's WebSocket cannot send a header: the secret goes as the offered subprotocol.
    const token = bridgeToken();
    const ws = new WebSocket(
      `${proto}//${location.host}/events?label=${encodeURIComponent(this.label)}`,
      token ? [`ostrel-token.${token}`] : [],
    );
    this.socket = ws;
    ws.onopen = () => {
      if (this.isReady) ws.send(JSON.stringify({ ready: true }));
    };
    ws.onmessage = (m) => {
      try {
        const msg = JSON.parse(String(m.data)) as { event: string; payload: unknown };
        if (typeof msg.event === "string") this.hub.dispatch(msg.event, msg.payload ?? null);
      } catch (e) {
        console.error("[Events] Bad event message:", e);
      }
    };
    ws.onclose = () => {
      if (this.socket === ws) setTimeout(() => this.connect(), 1000);
    };
  }

  protected async call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    const token = bridgeToken();
    // A call made as the page goes away (its last save) is kept alive past the page's unloading.
    const res = await fetch("/invoke", {
      method: "POST",
      keepalive: this.leaving || document.visibilityState === "hidden",
      headers: { "content-type": "application/json", ...(token ? { "X-Ostrel-Token": token } : {}) },
      body: JSON.stringify({ cmd, args, label: this.label }),
    });
    return unwrapReply<T>(await res.json());
  }

  ready(): void {
    if (this.isReady) return;
    this.isReady = true;
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify({ ready: true }));
  }
}

/** Picks the WebKit transport inside the program, else the bridge program's HTTP transport. */
export function createPageIpc(): PageIpc {
  const handler = window.webkit?.messageHandlers?.ostrel;
  return handler ? new WebkitIpc(handler) : new HttpIpc();
}
