// The page's list of commands and events (src/ipc/commands.ts) against the native side: the
// bridge program answers the dispatcher's command table and the plug-in operations windows are
// granted; the events are the names the native sources emit. docs/page-bridge.md lists every event.
// Needs OSTREL_BRIDGE (the built bridge program); run by ctest as ui_ipc_list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import ts from "typescript";

const ui = path.resolve(import.meta.dirname, "../..");
const root = path.resolve(ui, "..");
const listFile = path.join(ui, "src/ipc/commands.ts");

/** The property names of the interfaces `names` in the page's list, as the type checker sees them. */
let program: ts.Program | undefined;
function keysOf(...names: string[]): Set<string> {
  program ??= ts.createProgram([listFile], { strict: true, noEmit: true, noLib: true, types: [] });
  const checker = program.getTypeChecker();
  const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(listFile)!)!);
  const out = new Set<string>();
  for (const name of names) {
    const symbol = exports.find((s) => s.name === name && s.flags & ts.SymbolFlags.Interface);
    assert.ok(symbol, `the page's list exports no interface ${name}`);
    const keys = checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol)).map((p) => p.name);
    assert.ok(keys.length > 0, `${name} lists nothing`);
    for (const k of keys) out.add(k);
  }
  return out;
}

function nativeList(): { commands: string[]; plugins: string[] } {
  const bridge = process.env.OSTREL_BRIDGE;
  assert.ok(bridge, "OSTREL_BRIDGE names the bridge program");
  return JSON.parse(execFileSync(bridge, ["--list-commands"], { encoding: "utf8" }));
}

function filesUnder(dir: string, ext: RegExp): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && ext.test(e.name))
    .map((e) => path.join(e.parentPath, e.name));
}

/**
 * The event names the native sources emit: a literal first argument of `emit(` (or the second,
 * after the application handle, for a helper taking it first), both names of a `cond ? "a" : "b"`
 * first argument, and a `k…Event` constant. Forwarders (`emit(event, payload)`) add no name.
 */
function nativeEvents(): Set<string> {
  const sources = filesUnder(path.join(root, "src"), /\.(cpp|h)$/).map((f) => readFileSync(f, "utf8"));
  const constants = new Map<string, string>();
  for (const text of sources)
    for (const m of text.matchAll(/\b(k\w*Event)\s*=\s*"([^"]+)"/g)) constants.set(m[1], m[2]);
  const names = new Set<string>();
  const name = String.raw`"([a-z][a-z0-9-]*)"`;
  const call = new RegExp(String.raw`\bemit\(\s*(?:\w+\s*,\s*)?(?:${name}|\w+\s*\?\s*${name}\s*:\s*${name}|(k\w*Event)\b)`, "g");
  for (const text of sources)
    for (const m of text.matchAll(call)) {
      for (const n of [m[1], m[2], m[3]]) if (n) names.add(n);
      if (m[4]) {
        assert.ok(constants.has(m[4]), `${m[4]} is emitted but not defined`);
        names.add(constants.get(m[4])!);
      }
    }
  return names;
}

/** The event names the page itself emits (`.emit("name"` in src/). */
function pageEvents(): Set<string> {
  const names = new Set<string>();
  for (const f of filesUnder(path.join(ui, "src"), /\.tsx?$/))
    for (const m of readFileSync(f, "utf8").matchAll(/\.emit\(\s*"([^"]+)"/g)) names.add(m[1]);
  return names;
}

const missing = (from: Iterable<string>, there: Set<string>) => [...from].filter((n) => !there.has(n)).sort();

test("every native command is in the page's list and the page's list names no other", () => {
  const native = nativeList();
  const page = keysOf("NativeCommands");
  assert.ok(native.commands.length > 100, "the bridge answers the whole table");
  assert.deepEqual(missing(native.commands, page), [], "native commands the page's list lacks");
  assert.deepEqual(missing(page, new Set(native.commands)), [], "page commands the native table lacks");
});

test("every plug-in operation the page's list holds is granted to a window", () => {
  const granted = new Set(nativeList().plugins);
  assert.ok(granted.has("plugin:event|emit"));
  assert.deepEqual(missing(keysOf("PluginCommands"), granted), []);
});

test("every event the native side emits is in the page's list, and each listed event has a sender", () => {
  const listed = keysOf("Events");
  const native = nativeEvents();
  const page = pageEvents();
  assert.ok(native.has("recording-started") && native.has("llm-token"), "the scan finds literal and constant names");
  assert.deepEqual(missing(native, listed), [], "native events the page's list lacks");
  assert.deepEqual(missing(listed, new Set([...native, ...page])), [], "listed events nobody sends");
});

test("docs/page-bridge.md lists exactly the events of the page's list", () => {
  const doc = readFileSync(path.join(root, "docs/page-bridge.md"), "utf8");
  const at = doc.indexOf("\n## Events");
  assert.ok(at >= 0, "the document has an Events section");
  const end = doc.indexOf("\n## ", at + 1);
  const section = doc.slice(at, end < 0 ? undefined : end);
  const rows = new Set([...section.matchAll(/^\| `([^`]+)` \|/gm)].map((m) => m[1]));
  const listed = keysOf("Events");
  assert.deepEqual(missing(listed, rows), [], "events the document lacks");
  assert.deepEqual(missing(rows, listed), [], "documented events the list lacks");
});
