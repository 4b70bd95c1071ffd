// Failures the real native side reports, shown to the user instead of nothing or a success: model
// downloads with no network, "Show in Folder" without a file manager, the update check of a build
// without an update feed (a build without a feedback address offers none: texts-real); and the
// texts that must be true here (screenshots, settings switches, transcript speakers); a delete the
// trash refuses and a setting that cannot be stored.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { Harness, REAL_BRIDGE, until } from "../support/harness";
import { Library } from "../support/library";
import { openSettings, SEEN } from "../support/settings";

const real = { skip: REAL_BRIDGE ? false : "needs the bridge program (OSTREL_BRIDGE)" };

describe("failures shown, against the real bridge", real, () => {
  let h: Harness;
  let lib: Library;
  let bin = "";
  const oldPath = process.env.PATH;
  before(async () => {
    // No network: the model host refuses connections. No file manager: the desktop names no
    // program for folders (and the bridge has no session bus for FileManager1).
    process.env.OSTREL_MODELS_BASE_URL = "http://127.0.0.1:1";
    bin = mkdtempSync(path.join(os.tmpdir(), "ostrel-bin-"));
    writeFileSync(path.join(bin, "xdg-mime"), "#!/bin/sh\nexit 0\n");
    writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\necho "$*" >> "${bin}/opened"\nexit 0\n`);
    for (const f of ["xdg-mime", "xdg-open"]) chmodSync(path.join(bin, f), 0o755);
    process.env.PATH = `${bin}:${oldPath}`;
    h = await Harness.open();
    lib = new Library(h.dataDir);
    await lib.ready();
  });
  after(async () => {
    await h?.close();
    process.env.PATH = oldPath;
    delete process.env.OSTREL_MODELS_BASE_URL;
    rmSync(bin, { recursive: true, force: true });
  });
  afterEach(async () => h?.closeWindows());

  it("the wizard's welcome step fits its window", async () => {
    const w = await h.openWindow("setup", {}, { width: 500, height: 650 });
    for (const name of ["Get Started", "Skip setup for now"]) {
      const box = await w.page.getByRole("button", { name, exact: true }).boundingBox();
      assert.ok(box && box.y + box.height <= 650, `${name} ends at ${box && box.y + box.height}`);
    }
    assert.equal(await w.page.locator(".wizard-body").evaluate((el) => el.scrollHeight <= el.clientHeight), true);
  });

  it("Settings: a speech model download that cannot reach the host names the reason and the folder", async () => {
    const w = await openSettings(h, "ai");
    const card = w.page.locator('.model-card[data-model="whisper-tiny-en"]');
    await card.getByRole("button", { name: "Download" }).click();
    const failure = w.page.locator("[data-download-error=speech]");
    await failure.waitFor({ timeout: 20_000 });
    assert.match((await failure.textContent()) ?? "", /Download failed: .+Model files are read from .*com\.ostrel\.recorder\/models/);
    await card.getByRole("button", { name: "Download" }).waitFor();
  });

  it("Show in Folder without a file manager says so", async () => {
    const wav = lib.writeWav("rec_folder");
    lib.insert([{ id: "rec_folder", title: "Folder", created_at: new Date().toISOString(), audio_path: wav }]);
    const w = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
    await w.page.locator('[data-tab="recordings"]').click();
    await w.page.locator('.row[data-id="rec_folder"]').click();
    await w.page.getByRole("button", { name: "Show in Folder" }).click();
    const toast = w.page.locator("[data-toast-host]");
    await toast.getByText("Could not show the recording's folder").waitFor();
    await toast.getByText(/no file manager is installed/).waitFor();
  });

  it("About: an update check of a build without a feed is a note that stays, and new log lines move no button", async () => {
    const w = await openSettings(h, "about", { tab: "about" }, { devMode: "true" });
    // The switches under the check stay where they are while its result comes and goes.
    const beta = w.page.getByRole("switch", { name: "Beta Updates" });
    const at = () => beta.evaluate((el) => el.getBoundingClientRect().top - el.closest(".settings-tab")!.getBoundingClientRect().top);
    const y = await at();
    await w.page.getByRole("button", { name: "Check for Updates" }).click();
    const result = w.page.locator("[data-check-result]");
    await result.waitFor();
    const shownAt = Date.now();
    assert.equal(await at(), y);
    assert.equal(await result.getAttribute("data-check-result"), "note");
    assert.equal(await result.textContent(), "Updates are not configured in this build");
    assert.equal(await result.evaluate((el) => el.classList.contains("error-text")), false);
    await w.page.getByText("Windows appear in screenshots and screen shares: this system cannot hide them").waitFor();
    assert.equal(await w.page.getByText("Windows are hidden from screenshots and screen shares").count(), 0);
    // Scroll the tab so the debug panel is in view, then add lines: the buttons stay put.
    const clear = w.page.getByRole("button", { name: "Clear Logs" });
    await clear.scrollIntoViewIfNeeded();
    const before = (await clear.boundingBox())!.y;
    for (let i = 0; i < 8; i++) {
      await w.page.getByRole("button", { name: "Check Permissions" }).click();
      await w.page.waitForTimeout(100);
    }
    await until(async () => (await w.page.locator("[data-debug-log] > div").count()) >= 20, 15_000, "log lines");
    assert.equal((await clear.boundingBox())!.y, before);
    // The note is a fact about the build: it stays past the 8 s a failed check is shown for, and
    // while Developer Mode is switched.
    const devMode = w.page.getByRole("switch", { name: "Developer Mode", exact: true });
    await devMode.click();
    await devMode.click();
    await w.page.waitForTimeout(Math.max(0, shownAt + 9000 - Date.now()));
    assert.equal(await w.page.locator(".check-result").isVisible(), true);
    assert.equal(await result.textContent(), "Updates are not configured in this build");
    assert.equal(await at(), y);
  });

  it("a delete the trash refuses is shown and keeps the recording, from the list and from its view", async () => {
    const wav = lib.writeWav("rec_keep");
    lib.insert([{ id: "rec_keep", title: "Keep me", created_at: new Date().toISOString(), audio_path: wav }]);
    // A plain file where the desktop trash's folder belongs: nothing can be moved there.
    const trash = path.join(h.dataDir, "Trash");
    rmSync(trash, { recursive: true, force: true });
    writeFileSync(trash, "");
    try {
      const w = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
      await w.page.locator('[data-tab="recordings"]').click();
      const row = w.page.locator('.row[data-id="rec_keep"]');
      const toast = w.page.locator("[data-toast-host]");
      await row.click({ button: "right" });
      await w.page.getByRole("menuitem", { name: /Delete Recording/ }).click();
      await toast.getByText("Failed to delete recording").first().waitFor();
      await toast.getByText(/Failed to move the recording's folder to the trash/).first().waitFor();
      assert.equal(await row.count(), 1);

      await row.click();
      await w.page.getByRole("button", { name: "Delete recording" }).click();
      await until(async () => (await toast.getByText("Failed to delete recording").count()) === 2, 10_000, "second failure");
      assert.equal(await w.page.locator('.recording-detail[data-id="rec_keep"]').count(), 1);
      assert.equal(lib.sql("SELECT count(*) FROM recordings WHERE id='rec_keep'"), "1");
      assert.ok(existsSync(wav));
    } finally {
      rmSync(trash, { force: true });
    }
  });

  it("Settings: a switch that cannot be stored returns and says why", async () => {
    // A plain file where the autostart folder belongs: the login entry cannot be written.
    const autostart = path.join(h.dataDir, "config", "autostart");
    rmSync(autostart, { recursive: true, force: true });
    mkdirSync(path.dirname(autostart), { recursive: true });
    writeFileSync(autostart, "");
    try {
      const w = await openSettings(h, "general");
      const sw = w.page.getByRole("switch", { name: "Launch at login" });
      await sw.waitFor();
      await until(async () => (await sw.getAttribute("aria-checked")) === "false", 10_000, "stored value");
      await sw.click();
      const toast = w.page.locator("[data-toast-host]");
      await toast.getByText("Failed to set auto-launch", { exact: true }).waitFor();
      assert.match((await toast.locator(".toast-description").first().textContent()) ?? "", /\S/);
      await until(async () => (await sw.getAttribute("aria-checked")) === "false", 10_000, "switch returned");
      assert.equal(existsSync(path.join(autostart, "com.ostrel.recorder.desktop")), false);

    } finally {
      rmSync(autostart, { force: true });
    }
  });

  it("Settings: no speech tier claims a recommendation (the wizard recommends one model)", async () => {
    const w = await openSettings(h, "ai");
    const speech = w.page.locator("[data-section=speech-models]");
    await speech.getByText("Distil-Whisper", { exact: true }).waitFor();
    assert.equal(await speech.getByText(/recommended/i).count(), 0);
  });

  it("General: no switch that does nothing", async () => {
    const w = await openSettings(h, "general");
    await w.page.getByRole("switch", { name: "Launch at login" }).waitFor();
    for (const name of ["Offline mode", "Auto-transcribe recordings"]) assert.equal(await w.page.getByRole("switch", { name }).count(), 0, name);
  });

  it("Recent Recordings names the speaker of each line of a row's transcript", async () => {
    const wav = lib.writeWav("rec_lines");
    lib.insert([{ id: "rec_lines", title: "Lines", created_at: new Date().toISOString(), audio_path: wav, transcript: "[Mic] we start\n[System] fine by me" }]);
    const w = await h.openWindow("recordings", SEEN, { width: 900, height: 700 });
    await w.page.locator('.rec-row[data-id="rec_lines"]').click();
    const lines = w.page.locator('[data-pane="transcript"] p[data-source]');
    await lines.first().waitFor();
    assert.deepEqual(await lines.allTextContents(), ["Mic: we start", "System: fine by me"]);
    const [mic, system] = await lines.evaluateAll((els) => els.map((e) => getComputedStyle(e.querySelector("strong")!).color));
    assert.notEqual(mic, system);
  });
});
