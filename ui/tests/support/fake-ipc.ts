// A scripted Ipc for unit tests: command answers by name, a record of calls, and events fired
// into the page's handlers.
import type { CommandArgs, CommandName, CommandResult, EventName, EventPayload, EventPayloadParam } from "../../src/ipc/commands";
import { CommandError, EventHub, type EventHandler, type Ipc, setIpc } from "../../src/ipc/ipc";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeIpc implements Ipc {
  readonly hub = new EventHub();
  readonly calls: Call[] = [];
  readonly emitted: Array<{ event: string; payload: unknown }> = [];
  private handlers = new Map<string, Handler>();

  constructor(readonly label = "main", answers: Record<string, unknown> = {}) {
    for (const [k, v] of Object.entries(answers)) this.answer(k, v);
    setIpc(this);
  }

  /** A fixed value, or a function of the arguments (it may throw or return a promise). */
  answer(cmd: string, value: Handler | unknown): this {
    this.handlers.set(cmd, typeof value === "function" ? (value as Handler) : () => value);
    return this;
  }

  fail(cmd: string, text: string): this {
    return this.answer(cmd, () => {
      throw new CommandError(text);
    });
  }

  async invoke<K extends CommandName>(cmd: K, given?: CommandArgs<K>): Promise<CommandResult<K>> {
    const args: Record<string, unknown> = given ?? {};
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) throw new CommandError(`Command ${cmd} is not available in this build`);
    return (await h(args)) as CommandResult<K>;
  }

  listen<E extends EventName>(event: E, handler: (p: EventPayload<E>) => void) {
    return this.hub.listen(event, handler as EventHandler);
  }

  async emit<E extends EventName>(event: E, ...rest: EventPayloadParam<E>): Promise<void> {
    const payload: unknown = rest[0] ?? null;
    this.emitted.push({ event, payload });
    this.hub.dispatch(event, payload);
  }

  fire(event: string, payload: unknown = null): void {
    this.hub.dispatch(event, payload);
  }

  called(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

/** A fresh in-memory local storage on the global object. */
export function installLocalStorage(initial: Record<string, string> = {}): Map<string, string> {
  const m = new Map(Object.entries(initial));
  const storage = {
    getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
    clear: () => m.clear(),
    key: (i: number) => [...m.keys()][i] ?? null,
    get length() {
      return m.size;
    },
  };
  Object.defineProperty(globalThis, "localStorage", { value: storage, configurable: true, writable: true });
  return m;
}

export const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

/** Polls `pred` until it holds or `ms` passes. */
export async function until(pred: () => boolean, ms = 2000, what = "condition"): Promise<void> {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await tick(5);
  }
}
