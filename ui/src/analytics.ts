// Usage-analytics client. Events are queued in local storage and sent in batches as JSON to the
// service's "/batch/" address: {api_key, batch: [{event, distinct_id, properties, timestamp, uuid}]},
// oldest first, each request body under the browsers' keepalive limit.
// Nothing is captured automatically; only `track` sends. Without a project key or a service
// address the client stays disabled and drops every event.

export type Properties = Record<string, string | number | boolean | null>;

interface QueuedEvent {
  event: string;
  distinct_id: string;
  properties: Properties;
  timestamp: string;
  uuid: string;
}

const KEY_FORMAT = /^[A-Za-z]{3}_[A-Za-z0-9]{43}$/;
const ID_KEY = "ostrel_analytics_distinct_id";
const RETRY_MS = 30_000;
const MAX_QUEUE = 500;
/**
 * Browsers refuse a keepalive request whose body is over 64 KiB (counted in bytes), so a batch
 * stays under that with room to spare; an event too large to go even alone is dropped.
 */
export const MAX_BODY_BYTES = 60 * 1024;
const encoder = new TextEncoder();
const byteLength = (s: string) => encoder.encode(s).length;

export interface AnalyticsOptions {
  /** Local-storage key of this page's queue (one per window, so windows never send each other's). */
  queueKey?: string;
  fetch?: typeof fetch;
}

export class AnalyticsClient {
  private initialised = false;
  private registered: Properties = {};
  private endpoint = "";
  private apiKey = "";
  private queueKey: string;
  private sending = false;
  private flushTimer: ReturnType<typeof setTimeout> | null = null;
  private fetchFn: typeof fetch;

  constructor(opts: AnalyticsOptions = {}) {
    this.queueKey = opts.queueKey ?? "ostrel_analytics_queue";
    this.fetchFn = opts.fetch ?? ((...a) => globalThis.fetch(...a));
  }

  /** Keeps this page's queue under its own key (set before `initialise`). */
  setQueueKey(key: string): void {
    this.queueKey = key;
  }

  get isInitialised(): boolean {
    return this.initialised;
  }

  /** Configures the client once; further calls do nothing. */
  initialise(projectKey: string, serviceAddress: string, platform: string, appVersion?: string | null): void {
    if (this.initialised) return;
    if (!projectKey || !serviceAddress) {
      console.info("[Analytics] No project key or service address in this build; analytics disabled");
      return;
    }
    if (!KEY_FORMAT.test(projectKey)) {
      console.warn("[Analytics] Project key is not of the expected form; analytics disabled");
      return;
    }
    let url: URL;
    try {
      url = new URL("batch/", serviceAddress.endsWith("/") ? serviceAddress : serviceAddress + "/");
    } catch {
      console.warn("[Analytics] Service address is not a URL; analytics disabled");
      return;
    }
    this.apiKey = projectKey;
    this.endpoint = url.toString();
    this.registered = { platform, app_version: appVersion || "unknown" };
    this.initialised = true;
    if (this.readQueue().length) this.scheduleFlush(0);
  }

  /** Sends one event when initialised, else drops it. */
  track(event: string, properties: Properties = {}): void {
    if (!this.initialised) return;
    const queue = this.readQueue();
    queue.push({
      event,
      distinct_id: distinctId(),
      properties: { ...properties, ...this.registered },
      timestamp: new Date().toISOString(),
      uuid: randomId(),
    });
    this.writeQueue(queue.slice(-MAX_QUEUE));
    this.scheduleFlush(0);
  }

  private scheduleFlush(delay: number): void {
    if (this.flushTimer !== null) return;
    this.flushTimer = setTimeout(() => {
      this.flushTimer = null;
      void this.flush();
    }, delay);
  }

  /**
   * Sends the oldest events that fit in one request body, then the next ones; on failure keeps the
   * queue and tries again later.
   */
  async flush(): Promise<void> {
    if (!this.initialised || this.sending) return;
    const { batch, body, oversized } = this.nextBatch(this.readQueue());
    if (oversized.length) {
      console.warn(`[Analytics] Dropped ${oversized.length} event(s) too large to send`);
      this.removeFromQueue(oversized);
    }
    if (!batch.length) return;
    this.sending = true;
    try {
      const res = await this.fetchFn(this.endpoint, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body,
        keepalive: true,
      });
      if (!res.ok) throw new Error(`status ${res.status}`);
      this.removeFromQueue(batch);
    } catch (e) {
      console.debug("[Analytics] Send failed, will retry:", e);
      this.scheduleFlush(RETRY_MS);
      return;
    } finally {
      this.sending = false;
    }
    if (this.readQueue().length) this.scheduleFlush(0);
  }

  /** The longest run of the oldest events whose request body stays under the limit. */
  private nextBatch(queue: QueuedEvent[]): { batch: QueuedEvent[]; body: string; oversized: QueuedEvent[] } {
    const head = `{"api_key":${JSON.stringify(this.apiKey)},"batch":[`;
    const tail = "]}";
    const parts: string[] = [];
    const batch: QueuedEvent[] = [];
    const oversized: QueuedEvent[] = [];
    let size = byteLength(head) + byteLength(tail);
    for (const e of queue) {
      const json = JSON.stringify(e);
      const add = byteLength(json) + (parts.length ? 1 : 0);
      if (size + add <= MAX_BODY_BYTES) {
        parts.push(json);
        batch.push(e);
        size += add;
      } else if (!parts.length) {
        oversized.push(e); // too large even alone: it would block the queue for ever
      } else break;
    }
    return { batch, body: head + parts.join(",") + tail, oversized };
  }

  private removeFromQueue(events: QueuedEvent[]): void {
    const gone = new Set(events.map((e) => e.uuid));
    this.writeQueue(this.readQueue().filter((e) => !gone.has(e.uuid)));
  }

  private readQueue(): QueuedEvent[] {
    try {
      const v = JSON.parse(localStorage.getItem(this.queueKey) ?? "[]");
      return Array.isArray(v) ? v : [];
    } catch {
      return [];
    }
  }

  private writeQueue(q: QueuedEvent[]): void {
    try {
      if (q.length) localStorage.setItem(this.queueKey, JSON.stringify(q));
      else localStorage.removeItem(this.queueKey);
    } catch {
      // storage full or disabled: the events are lost, which never concerns the user
    }
  }
}

function randomId(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function distinctId(): string {
  try {
    let id = localStorage.getItem(ID_KEY);
    if (!id) localStorage.setItem(ID_KEY, (id = randomId()));
    return id;
  } catch {
    return "anonymous";
  }
}

/** The one client of this page load. */
export const analytics = new AnalyticsClient();

export function track(event: string, properties?: Properties): void {
  analytics.track(event, properties);
}
