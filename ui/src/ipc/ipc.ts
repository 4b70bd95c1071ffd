// The page's only road to the native side: named commands with one JSON object of camelCase
// arguments, named events, and emits to every window. One `Ipc` is installed per page load; the
// modules reach it through `ipc()` so tests can install a scripted one. Names, arguments, answers
// and payloads are typed by the list in ./commands.
import type { CommandArgs, CommandArgsParam, CommandName, CommandResult, EventName, EventPayload, EventPayloadParam } from "./commands";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface Ipc {
  /** The label of the window this page runs in. */
  readonly label: string;
  /** Runs a command; rejects with a CommandError carrying the native failure text. */
  invoke<K extends CommandName>(cmd: K, ...args: CommandArgsParam<K>): Promise<CommandResult<K>>;
  /** The same, for a name and its arguments handed on by a helper generic over the name. */
  invoke<K extends CommandName>(cmd: K, args: CommandArgs<K>): Promise<CommandResult<K>>;
  /** Registers a handler for a named event; the returned function removes it. */
  listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): Unlisten;
  /** Sends an event to every window, this one included. */
  emit<E extends EventName>(event: E, ...payload: EventPayloadParam<E>): Promise<void>;
}

/** A failed command: `message` is the failure text exactly as the native side sent it. */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

/** The text of a failure: a command's own text, or the message of the page's own errors. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Local registry of event handlers; the transports feed it. */
export class EventHub {
  private handlers = new Map<string, Set<EventHandler>>();

  listen(event: string, handler: EventHandler): Unlisten {
    // Wrap so the same function registered twice is two registrations.
    const entry: EventHandler = (p) => handler(p);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  dispatch(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const h of [...set]) {
      if (!set.has(h)) continue;
      try {
        h(payload);
      } catch (e) {
        console.error(`[Events] Handler of "${event}" failed:`, e);
      }
    }
  }
}

let current: Ipc | null = null;

export function setIpc(value: Ipc): void {
  current = value;
}

export function ipc(): Ipc {
  if (!current) throw new Error("IPC is not initialised");
  return current;
}

/** Answers `{"ok":true,"value":…}` / `{"ok":false,"error":"…"}` of both transports. */
export function unwrapReply<T>(reply: unknown): T {
  const r = (typeof reply === "string" ? JSON.parse(reply) : reply) as
    | { ok: true; value: T }
    | { ok: false; error: unknown };
  if (!r || typeof r !== "object" || typeof (r as { ok?: unknown }).ok !== "boolean") {
    throw new CommandError("Malformed reply from the native side");
  }
  if (r.ok) return r.value;
  throw new CommandError(typeof r.error === "string" ? r.error : JSON.stringify(r.error));
}
