// What the dashboard says and does for a user of this build, against the real bridge program:
// the settings dialog closes on Escape and tells the truth about detection here; a build without a
// feedback address offers no feedback; a star in a recording's view reaches the sidebar and a new
// title reaches notes.md; audio that was not kept is said to be gone; a missing assistant runner
// is named as an installation fault, not a developer's hint. With scripted answers: quitting
// during a recording says that it is stopped and saved.
import assert from "node:assert/strict";
import { existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { Harness, REAL_BRIDGE, scripted, until } from "../support/harness";
import { Library } from "../support/library";
import { openSettings, SEEN, sw } from "../support/settings";

const real = { skip: REAL_BRIDGE ? false : "needs the bridge program (OSTREL_BRIDGE)" };
const DASHBOARD = { ...SEEN, last_app_version: "0.1.38" };
const now = () => new Date().toISOString();

describe("dashboard texts and actions, against the real bridge", real, () => {
  let h: Harness;
  let lib: Library;
  before(async () => {
    h = await Harness.open();
    lib = await Library.of(h);
  });
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());

  const openRecording = async (id: string) => {
    const w = await h.openWindow("dashboard", DASHBOARD, { width: 900, height: 650 });
    await w.page.locator('[data-tab="recordings"]').click();
    await w.page.locator(`.row[data-id="${id}"]`).click();
    await w.page.locator(`.recording-detail[data-id="${id}"]`).waitFor();
    return w;
  };

  it("Settings: Escape closes it; detection is described as it works here; its test reads as words; no feedback is offered", async () => {
    const w = await openSettings(h, "general");
    const advanced = sw(w, "Advanced detection (meeting windows)");
    await advanced.waitFor();
    const general = await w.page.locator(".settings-content").innerText();
    assert.doesNotMatch(general, /browser URL/i);
    assert.match(general, /window titles of the Zoom and Microsoft Teams apps/);

    await w.page.getByRole("button", { name: "Test Meeting Detection" }).click();
    await until(() => w.dialogs.length === 1, 10_000, "the test's alert");
    assert.match(w.dialogs[0], /^Meeting Detection Test:\n\nNo meeting detected: /);
    assert.doesNotMatch(w.dialogs[0], /[{}"]|is_active|detection_method/);

    // This build has no feedback address: neither the dialog's foot nor the sidebar offers it.
    assert.equal(await w.page.getByRole("button", { name: /Send Feedback/ }).count(), 0);
    await w.page.keyboard.press("Escape");
    await w.page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    assert.equal(await w.page.getByRole("button", { name: /Send Feedback/ }).count(), 0);
  });

  it("the end of a session asks for no rating that cannot be sent", async () => {
    lib.insert([{ id: "rec_rate", title: "Rate me", created_at: now() }]);
    const w = await openRecording("rec_rate");
    await h.emit("session-stopped", "rec_rate");
    await w.page.waitForTimeout(1500);
    assert.equal(await w.page.getByRole("dialog", { name: "Call Rating" }).count(), 0);
  });

  it("a star in the recording's view shows in the sidebar at once, and a new title is the heading of notes.md", async () => {
    lib.insert([{ id: "rec_edit", title: "Standup", created_at: now(), notes: "- ship it" }]);
    const notesFile = path.join(lib.recordingDir("rec_edit"), "notes.md");
    mkdirSync(path.dirname(notesFile), { recursive: true });
    writeFileSync(notesFile, "# Standup\n\n- ship it");
    const w = await openRecording("rec_edit");
    const favorites = w.page.locator(".sidebar-favorites");
    assert.equal(await favorites.getByText("Standup").count(), 0);
    await w.page.locator(".detail-topbar").getByRole("button", { name: "Add to favorites" }).click();
    await favorites.getByText("Standup").waitFor({ timeout: 5000 });

    await w.page.locator(".detail-title").click();
    const input = w.page.locator(".title-input");
    await input.fill("Daily standup");
    await input.press("Enter");
    await until(() => readFileSync(notesFile, "utf8") === "# Daily standup\n\n- ship it", 5000, "notes.md retitled");
    assert.equal(lib.sql("SELECT title FROM recordings WHERE id='rec_edit'"), "Daily standup");
  });

  it("with Keep audio files off, Play on a recording whose audio is gone says it was not kept", async () => {
    await h.invoke("set_keep_audio_files", { enabled: false });
    const wav = lib.writeWav("rec_gone");
    lib.insert([{ id: "rec_gone", title: "Gone", created_at: now(), duration: 1 }]);
    const w = await openRecording("rec_gone");
    await w.page.locator("audio[data-player]").waitFor({ state: "attached" });
    // The stop's deferred clean-up removes the file while the recording is shown.
    rmSync(wav);
    await w.page.getByRole("button", { name: "Play", exact: true }).click();
    const toast = w.page.locator("[data-toast-host]");
    await toast.getByText("This recording's audio was not kept").waitFor();
    await toast.getByText(/"Keep audio files locally" is off in Settings/).waitFor();
    await w.page.locator("[data-no-audio]").waitFor();
    assert.equal(await w.page.getByRole("button", { name: "Pause", exact: true }).count(), 0, "not shown as playing");
    await h.invoke("set_keep_audio_files", { enabled: true });
  });

  const systemRunner = ["/usr/local/bin/llama-run", "/usr/bin/llama-run"].some((f) => existsSync(f));
  it("a missing assistant runner is named as a fault of the installation", { skip: systemRunner && "a system llama-run is installed" }, async () => {
    // The bridge program run from a folder without llama-run beside it.
    const dir = mkdtempSync(path.join(os.tmpdir(), "ostrel-norunner-"));
    const copy = path.join(dir, "ostrel-bridge");
    linkSync(REAL_BRIDGE, copy);
    const bare = await Harness.open({ bridge: copy });
    try {
      const bareLib = await Library.of(bare);
      bareLib.insert([{ id: "rec_ai", title: "Plan", created_at: now(), transcript: "[Mic] we ship on Friday" }]);
      mkdirSync(bareLib.recordingDir("rec_ai"), { recursive: true });
      writeFileSync(path.join(bareLib.recordingDir("rec_ai"), "transcript.txt"), "[Mic] we ship on Friday\n");
      const models = path.join(bare.dataDir, "com.ostrel.recorder", "models", "llm");
      mkdirSync(models, { recursive: true });
      writeFileSync(path.join(models, "Llama-3.2-1B-Instruct-Q8_0.gguf"), "GGUF");
      await bare.invoke("set_llm_enabled", { enabled: true });
      const { page } = await bare.openWindow("dashboard", DASHBOARD, { width: 900, height: 650 });
      await page.locator('[data-tab="recordings"]').click();
      await page.locator('.row[data-id="rec_ai"]').click();
      await page.getByRole("button", { name: /AI/ }).first().click();
      await page.getByPlaceholder("Ask about this recording...").fill("When do we ship?");
      await page.keyboard.press("Enter");
      const answer = page.locator(".msg-assistant.streaming");
      await answer.getByText(/^Error: /).waitFor({ timeout: 20_000 });
      const text = (await answer.textContent()) ?? "";
      assert.match(text, /The assistant's runner \(llama-run\) is missing from this installation/);
      assert.doesNotMatch(text, /developing|build\//);
    } finally {
      await bare.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("quitting during a recording", scripted, () => {
  let h: Harness;
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());

  it("the About tab's Quit says that the recording is stopped and saved", async () => {
    h.bridge!.answer("get_recording_status", { is_recording: true, is_paused: false, session_id: "rec_1" });
    h.bridge!.answer("plugin:process|exit", null);
    const w = await openSettings(h, "about");
    await w.page.getByRole("button", { name: "Quit", exact: true }).click();
    await until(() => w.dialogs.length === 1, 5000, "the confirmation");
    assert.match(w.dialogs[0], /recording is in progress.*stops it and saves it/s);
    await until(() => h.bridge!.called("plugin:process|exit").length === 1, 5000, "the exit");
  });
});
