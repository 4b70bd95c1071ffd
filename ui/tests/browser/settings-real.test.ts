// The settings dialog against the real bridge program and dispatcher with a temporary app data
// folder: the meeting-detection settings round-trip and a switch whose real command fails returns;
// the signed-out account and its error without a Secret Service; a stored sign-in whose renewal the
// identity provider holds up, and one it refuses; the About tab's update check and install against a
// local manifest signed with minisign.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import type { AddressInfo } from "node:net";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { Harness, REAL_BRIDGE, until } from "../support/harness";
import { alertsWithUpdateCard, checked, openSettings as open, select, shows, sw } from "../support/settings";

const run = promisify(execFile);
const PACKAGE = Buffer.alloc(3 * 1024 * 1024, 7);

let h: Harness;
let keys = "";
const fetched: string[] = [];
const updates = http.createServer((req, res) => {
  fetched.push(req.url ?? "");
  if (req.url?.startsWith("/pkg/")) return void res.writeHead(200, { "content-length": PACKAGE.length }).end(PACKAGE);
  if (req.url === "/bucket/latest.json") return void res.writeHead(200, { "content-type": "application/json" }).end(manifest);
  res.writeHead(404).end();
});
let manifest = "";

// A local identity provider and workspace API: token requests wait until `release` is called (the
// provider renews at once and answers late), refresh tokens rotate, and an unknown one is refused.
const idp = {
  refreshes: [] as string[],
  live: new Set<string>(),
  hold: false,
  release: () => {},
};
const cloud = http.createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    const json = (status: number, v: unknown) => res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(v));
    if (req.url === "/v1/graphql") return json(200, [{ data: { my_users: [{ id: 1, organization: { id: 1, name: "Team A", segment_identifier: "team-a" } }] } }]);
    if (req.url !== "/realms/ostrel/protocol/openid-connect/token") return void res.writeHead(404).end();
    const sent = new URLSearchParams(body).get("refresh_token") ?? "";
    idp.refreshes.push(sent);
    if (!idp.live.delete(sent)) return json(400, { error: "invalid_grant", error_description: "Token is not active" });
    const next = `rt-${idp.refreshes.length + 1}`;
    idp.live.add(next);
    const answer = () => json(200, { access_token: `at-${next}`, token_type: "Bearer", expires_in: 300, refresh_token: next });
    if (!idp.hold) return answer();
    idp.release = answer;
  });
});

// Publishes `version` signed with the key named `name` (made on first use) in the manifest.
async function publish(base: string, name: string, version: string, notes: string) {
  const pub = path.join(keys, `${name}.pub`);
  const sec = path.join(keys, `${name}.sec`);
  await run("minisign", ["-G", "-f", "-W", "-p", pub, "-s", sec]);
  const pkg = path.join(keys, "pkg");
  await writeFile(pkg, PACKAGE);
  await run("minisign", ["-S", "-s", sec, "-m", pkg, "-x", pkg + ".minisig", "-t", "release"]);
  const signature = (await readFile(pkg + ".minisig")).toString("base64");
  manifest = JSON.stringify({
    version,
    notes,
    pub_date: "2026-12-01T10:00:00Z",
    platforms: { "linux-x86_64": { url: `${base}/pkg/ostrel-${version}`, signature } },
  });
  return pub;
}

async function signedUpdate(base: string) {
  keys = await mkdtemp(path.join(os.tmpdir(), "ostrel-keys-"));
  const pub = await publish(base, "key", "0.2.0", "Faster start");
  const install = path.join(keys, "install", "ostrel");
  await mkdir(path.dirname(install), { recursive: true });
  await writeFile(install, "old");
  Object.assign(process.env, {
    OSTREL_UPDATE_BASE_URL: `${base}/bucket`,
    OSTREL_UPDATE_PUBKEY: (await readFile(pub)).toString("base64"),
    OSTREL_UPDATE_INSTALL_PATH: install,
    OSTREL_UPDATE_CURRENT_VERSION: "0.1.38",
  });
  return install;
}

let installed = "";
let updatesBase = "";
describe("settings dialog with the real dispatcher", { skip: REAL_BRIDGE ? false : "needs the real bridge" }, () => {
  before(async () => {
    await new Promise<void>((r) => updates.listen(0, "127.0.0.1", r));
    updatesBase = `http://127.0.0.1:${(updates.address() as AddressInfo).port}`;
    installed = await signedUpdate(updatesBase);
    await new Promise<void>((r) => cloud.listen(0, "127.0.0.1", r));
    const cloudBase = `http://127.0.0.1:${(cloud.address() as AddressInfo).port}`;
    Object.assign(process.env, { OSTREL_IDP_URL: cloudBase, OSTREL_API_URL: cloudBase });
    h = await Harness.open();
  });
  after(async () => {
    await h?.close();
    updates.closeAllConnections();
    await new Promise((r) => updates.close(r));
    cloud.closeAllConnections();
    await new Promise((r) => cloud.close(r));
    if (keys) await rm(keys, { recursive: true, force: true });
  });
  afterEach(async () => h?.closeWindows());

  it("General: the meeting-detection settings are kept, and launch at login returns when its entry cannot be written", async () => {
    // A file where the autostart folder belongs: the entry cannot be written.
    await mkdir(path.join(h.dataDir, "config"), { recursive: true });
    await writeFile(path.join(h.dataDir, "config", "autostart"), "");
    let w = await open(h, "general");
    // Launch at login shows on until its stored state is read, so this also waits for the loads.
    await shows(w, { "Detection sensitivity": "high", "Advanced detection (meeting windows)": false, "Launch at login": false }, "defaults");
    await sw(w, "Launch at login").click();
    await until(() => w.console.some((m) => m.startsWith("Failed to set auto-launch")), 5000, "launch failure");
    assert.equal(await checked(w, "Launch at login"), false);

    if (!(await checked(w, "Auto-record on meeting"))) await sw(w, "Auto-record on meeting").click();
    await sw(w, "Advanced detection (meeting windows)").click();
    await select(w, "Detection sensitivity").selectOption("low");
    await select(w, "Auto-record threshold").selectOption("veryhigh");
    await sw(w, "Auto-stop when meeting ends").click();
    await select(w, "Grace period").selectOption("60");
    await sw(w, "Enable meeting detection").click();
    await until(async () => await sw(w, "Auto-record on meeting").isDisabled(), 5000, "detection off");
    await sw(w, "Enable meeting detection").click();
    await until(async () => !(await sw(w, "Auto-record on meeting").isDisabled()), 5000, "detection on");
    await sw(w, "Auto-record on meeting").click();
    await until(async () => (await select(w, "Auto-record threshold").count()) === 0, 5000, "auto-record off");
    await new Promise((r) => setTimeout(r, 500));
    await h.closeWindows();

    w = await open(h, "general");
    const kept = { "Detection sensitivity": "low", "Advanced detection (meeting windows)": true, "Auto-record on meeting": false, "Launch at login": false };
    await shows(w, kept, "meeting settings kept");
    await sw(w, "Auto-record on meeting").click();
    await shows(w, { "Auto-record threshold": "veryhigh", "Auto-stop when meeting ends": true, "Grace period": "60" }, "auto-record rows kept");
  });

  it("Account: signed out, and a token that cannot be stored without a Secret Service is reported", async () => {
    const w = await open(h, "account");
    await w.page.locator("[data-signed-in=false]").getByRole("button", { name: "Login", exact: true }).waitFor();
    await w.page.getByRole("button", { name: "Use access token instead" }).click();
    const input = w.page.getByPlaceholder("Access token...");
    await input.fill("a-token");
    await input.press("Enter");
    await until(() => w.dialogs.length === 1, 10000, "alert");
    assert.match(w.dialogs[0], /^Failed to save token: \S/);
    assert.equal(await w.page.locator("[data-signed-in=false]").count(), 1);
  });

  it("Account: a renewal the provider holds up shows as renewing and ends logged in; a refused one says the session ended", async () => {
    // Without a Secret Service the stored sign-in is the legacy token file.
    const tokens = path.join(h.dataDir, "com.ostrel.recorder", ".auth_tokens");
    const expired = (refresh: string) =>
      JSON.stringify({ access_token: "old", refresh_token: refresh, expiry: new Date(Date.now() - 5000).toISOString(), use_staging: false });
    await mkdir(path.dirname(tokens), { recursive: true });
    await writeFile(tokens, expired("rt-1"));
    idp.live.add("rt-1");
    idp.hold = true;
    const w = await open(h, "account");
    const renewing = w.page.locator("[data-signed-in=renewing]");
    await renewing.getByText("Renewing your sign-in...").waitFor({ timeout: 10000 });
    await renewing.getByText(/has not answered yet \(\d+ s\)\. You are still logged in\./).waitFor();
    await new Promise((r) => setTimeout(r, 3000)); // the tab asks again meanwhile
    assert.equal(await w.page.getByRole("button", { name: "Login", exact: true }).count(), 0, "a stall shown as a sign-out");
    assert.deepEqual(idp.refreshes, ["rt-1"], "one renewal, sent once");
    idp.hold = false;
    idp.release();
    await w.page.locator("[data-signed-in=true]").getByText("✓ Logged in").waitFor({ timeout: 10000 });
    await shows(w, { Workspace: "team-a" }, "the workspace of the renewed sign-in");
    assert.deepEqual(idp.refreshes, ["rt-1"]);

    // Signed out, then a stored sign-in the provider refuses: the tab says the session ended.
    await w.page.getByRole("button", { name: "Logout" }).click();
    await w.page.locator("[data-signed-in=false]").waitFor();
    await writeFile(tokens, expired("revoked-elsewhere"));
    await w.page.locator("[data-tab-button=general]").click();
    await w.page.locator("[data-tab-button=account]").click();
    const out = w.page.locator("[data-signed-in=false]");
    await out.getByText("Your Ostrel session has ended: the sign-in service refused to renew it. Log in again.").waitFor();
    await out.getByRole("button", { name: "Login", exact: true }).waitFor();
    await until(async () => !(await readFile(tokens).then(() => true, () => false)), 5000, "the refused record removed");
    assert.deepEqual(idp.refreshes, ["rt-1", "revoked-elsewhere"]);
  });

  it("About: the check finds the signed update, the install writes it with progress and relaunches", async () => {
    const w = await open(h, "about", { tab: "about", checkUpdates: true }, { devMode: "true" });
    await w.page.locator("[data-update='0.2.0']").waitFor({ timeout: 10000 });
    const notes = w.page.getByRole("dialog", { name: "Release notes" });
    await notes.getByText("Faster start").waitFor();
    await notes.getByRole("button", { name: "Later" }).click();
    await w.page.locator("[data-update]").getByRole("button", { name: "Install Update" }).click();
    const relaunched = async () => {
      const log = (await (await h.fetch(`/__fake/log`)).json()) as { shell: Array<{ op: string }> };
      return log.shell.some((o) => o.op === "restart");
    };
    await until(relaunched, 20000, "relaunch");
    assert.ok((await readFile(installed)).equals(PACKAGE), "the verified package replaced the program");
    const log = await w.page.locator("[data-debug-log]").innerText();
    assert.match(log, /Download started: 3\.0 MB total/);
    assert.match(log, /Download progress: \d+% /);
    assert.match(log, /Download finished, installing/);
  });
  it("About: a package signed by another key is refused before it is fetched, in plain words", async () => {
    await publish(updatesBase, "other", "0.3.0", "Signed elsewhere");
    const before = await readFile(installed);
    const w = await open(h, "about", { tab: "about", checkUpdates: true }, { devMode: "true" });
    await w.page.locator("[data-update='0.3.0']").waitFor({ timeout: 10000 });
    const notes = w.page.getByRole("dialog", { name: "Release notes" });
    await notes.getByText("Signed elsewhere").waitFor();
    await notes.getByRole("button", { name: "Later" }).click();
    const alerts = await alertsWithUpdateCard(w);
    await w.page.locator("[data-update]").getByRole("button", { name: "Install Update" }).click();
    await until(async () => (await alerts()).length === 1, 20000, "alert");
    const [{ text, card }] = await alerts();
    assert.equal(text, "The update was not installed: it is not signed by Ostrel's update key, so it may not be genuine.");
    assert.doesNotMatch(card, /Downloading|Installing|Updating|%/);
    assert.equal(fetched.filter((u) => u === "/pkg/ostrel-0.3.0").length, 0, "the package was fetched");
    assert.ok((await readFile(installed)).equals(before), "the program was replaced");
  });
});
