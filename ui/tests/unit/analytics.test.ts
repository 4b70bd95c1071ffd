import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { AnalyticsClient, MAX_BODY_BYTES } from "../../src/analytics";
import { installLocalStorage, until } from "../support/fake-ipc";

const KEY = "phc" + "_" + "a".repeat(43);

let clients = 0;

/** A client with a queue key of its own, so a client left over from an earlier test never sends it. */
function client(status = 200) {
  const queueKey = `q${++clients}`;
  const bodies: Array<{ api_key: string; batch: Array<{ event: string; properties: Record<string, unknown> }> }> = [];
  const sent: Array<{ bytes: number; keepalive: boolean }> = [];
  let answer = status;
  const c = new AnalyticsClient({
    queueKey,
    fetch: (async (_url: string, init: RequestInit) => {
      if (answer !== 200) return new Response("", { status: answer });
      bodies.push(JSON.parse(String(init.body)));
      sent.push({ bytes: new TextEncoder().encode(String(init.body)).length, keepalive: init.keepalive === true });
      return new Response("{}", { status: 200 });
    }) as typeof fetch,
  });
  return { c, bodies, sent, queueKey, setStatus: (s: number) => (answer = s) };
}

describe("analytics client", () => {
  it("drops events before it is initialised and stays off without key or address", async () => {
    for (const [key, host] of [["", "http://127.0.0.1:1"], [KEY, ""], ["not-a-key", "http://127.0.0.1:1"]]) {
      installLocalStorage();
      const { c, bodies } = client();
      c.track("early");
      c.initialise(key, host, "desktop", "0.1.38");
      c.track("later");
      await c.flush();
      assert.equal(c.isInitialised, false);
      assert.equal(bodies.length, 0);
    }
  });

  it("sends every event with the registered properties, once initialised", async () => {
    installLocalStorage();
    const { c, bodies } = client();
    c.track("dropped");
    c.initialise(KEY, "http://127.0.0.1:1", "desktop", "");
    c.initialise("xyz_" + "b".repeat(43), "http://other", "web", "9");
    c.track("recording_started", { mic_muted: true, speaker_muted: false });
    await until(() => bodies.length === 1, 1000, "batch");
    assert.equal(bodies[0].api_key, KEY);
    assert.deepEqual(
      bodies[0].batch.map((e) => [e.event, e.properties]),
      [["recording_started", { mic_muted: true, speaker_muted: false, platform: "desktop", app_version: "unknown" }]],
    );
  });

  it("keeps the queue when sending fails and sends it later", async () => {
    const ls = installLocalStorage();
    const { c, bodies, queueKey, setStatus } = client(503);
    c.initialise(KEY, "http://127.0.0.1:1", "desktop", "0.1.38");
    c.track("a");
    await c.flush();
    assert.equal(JSON.parse(ls.get(queueKey)!).length, 1);
    setStatus(200);
    c.track("b");
    await c.flush();
    assert.deepEqual(bodies.flatMap((b) => b.batch.map((e) => e.event)), ["a", "b"]);
    assert.equal(ls.has(queueKey), false);
  });

  it("sends a long offline queue in keepalive batches under 64 KiB, in order, past an oversized event", async () => {
    const ls = installLocalStorage();
    const { c, bodies, sent, queueKey, setStatus } = client(503);
    c.initialise(KEY, "http://127.0.0.1:1", "desktop", "0.1.38");
    // Multi-byte text: counted in characters these batches would pass for small enough.
    const question = "Résumé der Besprechung – 会议摘要 ".repeat(8);
    const names: string[] = [];
    for (let i = 0; i < 400; i++) {
      names.push(`e${i}`);
      c.track(`e${i}`, { question_type: question });
      if (i === 150) c.track("huge", { question_type: "x".repeat(70 * 1024) });
    }
    await c.flush();
    setStatus(200);
    await c.flush();
    await until(() => !ls.has(queueKey), 5000, "queue sent");
    assert.ok(sent.length > 1);
    for (const s of sent) {
      assert.ok(s.bytes < 64 * 1024 && s.bytes <= MAX_BODY_BYTES, `body of ${s.bytes} bytes`);
      assert.equal(s.keepalive, true);
    }
    assert.deepEqual(bodies.flatMap((b) => b.batch.map((e) => e.event)), names);
  });
});
