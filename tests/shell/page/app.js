// The fallback page: shows its window label, calls test_command and records every event it gets.
// It speaks both transports: the WebKitGTK message handler and the test bridge's HTTP/WebSocket.
(function () {
  const params = new URLSearchParams(location.search);
  const webkitBridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
  const label = window.__OSTREL_LABEL__ || params.get("label") || "main";
  const events = (window.__events = []);
  const handlers = {};

  async function invoke(cmd, args) {
    let answer;
    if (webkitBridge) {
      // A long answer waits in the shell, fetched once by its key, as the program's page does.
      // The program's web process extension carries the calls where it is loaded, as for the program's page.
      const call = { cmd, args: args || {} };
      let reply = await (typeof window.__ostrelCall === "function" ? window.__ostrelCall(call) : webkitBridge.postMessage(call));
      if (reply.startsWith('{"ok":true,"long":'))
        reply = await (await fetch("/__reply/" + encodeURIComponent(JSON.parse(reply).long), { cache: "no-store" })).text();
      answer = JSON.parse(reply);
    } else {
      const r = await fetch("/invoke", { method: "POST", headers: { "Content-Type": "application/json" },
                                         body: JSON.stringify({ cmd, args: args || {}, label }) });
      answer = await r.json();
    }
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  }
  function listen(name, fn) { (handlers[name] = handlers[name] || []).push(fn); }
  window.__ostrelDispatchEvent = function (name, payload) {
    events.push({ name, payload });
    document.getElementById("event").textContent = name;
    (handlers[name] || []).forEach((fn) => fn(payload));
  };
  window.ostrel = { invoke, listen, label };

  document.getElementById("label").textContent = label;
  async function ready() {
    if (webkitBridge) {
      await invoke("plugin:event|ready", {});
    } else {
      const ws = new WebSocket("ws://" + location.host + "/events?label=" + encodeURIComponent(label));
      ws.onmessage = (m) => { const e = JSON.parse(m.data); window.__ostrelDispatchEvent(e.event, e.payload); };
      await new Promise((resolve) => { ws.onopen = resolve; });
      ws.send(JSON.stringify({ ready: true }));
    }
  }
  ready()
    .then(() => invoke("test_command", {}))
    .then((v) => { window.__result = v; document.getElementById("result").textContent = v; })
    .catch((e) => { window.__result = "error: " + e.message; document.getElementById("result").textContent = window.__result; });
})();
