// Evaluates a script in one window of the running program through WebKit's remote inspector
// (the program started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>), for the smoke tests.
//   node --experimental-websocket webkit_remote.mjs <port> <label> <expression> [seconds]
// The window is the page whose label is <label>. The expression may give a promise, which is
// awaited. It is evaluated again, once its value has come, until that value is truthy or the
// seconds (default 10) have passed; the value is printed as JSON. Exits 1 when it never became
// truthy.
const [port, label, expression, seconds = "10"] = process.argv.slice(2);
const deadline = Date.now() + Number(seconds) * 1000;
let nextId = 1;

// One connection to a target: a command goes through the page target that the socket announces.
async function connect(socket) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}${socket}`);
  const pending = new Map();
  let page = null;
  let announced;
  const ready = new Promise((r) => (announced = r));
  ws.onmessage = (m) => {
    const msg = JSON.parse(String(m.data));
    if (msg.method === "Target.targetCreated") {
      page = msg.params.targetInfo.targetId;
      announced();
    } else if (msg.method === "Target.dispatchMessageFromTarget") {
      const inner = JSON.parse(msg.params.message);
      pending.get(inner.id)?.(inner);
      pending.delete(inner.id);
    }
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("no inspector socket " + socket));
  });
  await Promise.race([ready, new Promise((_, reject) => setTimeout(() => reject(new Error("no page target")), 3000))]);
  const evaluate = (expr) =>
    new Promise((resolve) => {
      const id = nextId++;
      pending.set(id, (r) => resolve(r.result?.wasThrown ? undefined : r.result?.result?.value));
      const message = JSON.stringify({ id, method: "Runtime.evaluate", params: { expression: expr, returnByValue: true } });
      ws.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: page, message } }));
    });
  return { evaluate, close: () => ws.close() };
}

async function findWindow() {
  const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
  for (const m of html.matchAll(/\/socket\/\d+\/\d+\/WebPage/g)) {
    const c = await connect(m[0]).catch(() => null);
    if (!c) continue;
    if ((await c.evaluate("window.__OSTREL_LABEL__ || ''")) === label) return c;
    c.close();
  }
  return null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let win = null;
let last;
// The expression's value lands in a global, so a promise is awaited by polling it.
const slot = "__smoke" + Date.now();
const PENDING = "pending:" + slot;
while (Date.now() < deadline) {
  win ??= await findWindow().catch(() => null);
  if (win) {
    await win.evaluate(
      `window.${slot} = "${PENDING}"; Promise.resolve().then(() => (${expression})).then(` +
        `(v) => (window.${slot} = JSON.stringify(v === undefined ? null : v)), (e) => (window.${slot} = JSON.stringify({ thrown: String(e) }))); 0`,
    );
    // A value still pending is waited for, never asked for again: evaluating a command again while
    // its first call runs would call it twice (a start that waits for the microphone takes seconds).
    // A page loaded meanwhile has no slot at all, and the expression is evaluated there again.
    while ((last = await win.evaluate(`window.${slot}`)) === PENDING && Date.now() < deadline) await sleep(40);
    if (last === PENDING) last = undefined;
    const value = last === undefined ? undefined : JSON.parse(last);
    if (value && !(typeof value === "object" && "thrown" in value)) {
      console.log(last);
      process.exit(0);
    }
  }
  await sleep(200);
}
console.log(win ? `never truthy: ${last}` : `no window labelled ${label}`);
process.exit(1);
