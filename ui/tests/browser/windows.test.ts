import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { fakeRecorder } from "../support/fake-bridge";
import { Harness, REAL_BRIDGE, scripted, until } from "../support/harness";
import { Library } from "../support/library";

let h: Harness;
before(async () => (h = await Harness.open()));
after(async () => h?.close());
afterEach(async () => h?.closeWindows());

const VIEW = { width: 900, height: 700 };
const SEEN = { hasSeenOnboarding: "true" };

describe("live-transcript window", scripted, () => {
  it("shows the file's lines and the live events, and answers questions with the streamed tokens", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    b.answer("list_installed_models", ["ggml-base.en.bin"])
      .answer("is_llm_enabled", true)
      .answer("get_available_llm_models", [{ name: "x", file_name: "x.gguf", installed: true }])
      .answer("get_current_recording_id", "rec1")
      .answer("load_recording_transcript_file", "[Mic]   earlier words\nplain line")
      .answer("live_ask_question", async () => {
        for (const t of ["**Key** ", "points"]) b.emit("llm-token", t);
        await new Promise((r) => setTimeout(r, 100));
        b.emit("llm-complete", null);
        return null;
      });
    const w = await h.openWindow("transcript", SEEN, VIEW);
    await h.waitReady("transcript");
    await w.page.locator(".entry[data-source=mic]").getByText("earlier words", { exact: true }).waitFor();
    await w.page.locator(".entry[data-source=unknown]").getByText("System Audio").waitFor();
    const greeting = { text: "Transcription server connected", timestamp: 5, source: "system", is_final: true };
    await h.emit("transcript", greeting);
    await h.emit("transcript", greeting);
    await h.emit("transcript", { text: "live words", timestamp: 6, source: "speaker", is_final: true });
    await w.page.getByText("live words").waitFor();
    // The service's greeting is no speech: it is not an entry.
    assert.equal(await w.page.locator("[data-count]").textContent(), "3 entries");
    assert.equal(await w.page.getByText("Transcription server connected").count(), 0);
    await w.page.getByRole("button", { name: "Ask AI" }).click();
    await w.page.getByRole("button", { name: "Key points" }).click();
    await w.page.locator(".msg.assistant strong").getByText("Key").waitFor();
    const args = b.called("live_ask_question")[0].args;
    assert.equal(args.question, "What are the key points discussed?");
    assert.equal(args.transcript, "[mic] earlier words\n[unknown] plain line\n[speaker] live words");
    await until(() => h.analytics.named("ai_question_asked").length > 0, 5000, "analytics");
    assert.deepEqual(h.analytics.named("ai_question_asked")[0].properties.question_type, "What are the key points discussed?");
  });

  it("without a speech model shows only the notice, whose button opens the AI settings", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    b.answer("list_installed_models", []).answer("is_llm_enabled", false).answer("get_current_recording_id", null);
    const w = await h.openWindow("transcript", SEEN, VIEW);
    await w.page.getByRole("heading", { name: "No AI Models Installed" }).waitFor();
    assert.equal(await w.page.getByText("Live Transcript").count(), 0);
    await w.page.getByRole("button", { name: "Download Models in Settings" }).click();
    await until(() => b.called("plugin:event|emit").some((c) => c.args.event === "open-settings-modal"), 5000, "settings");
    assert.deepEqual(b.called("plugin:event|emit").find((c) => c.args.event === "open-settings-modal")!.args.payload, { tab: "ai" });
    assert.equal(b.called("open_dashboard_window").length, 1);
  });
});

describe("notes window", scripted, () => {
  it("edits the running recording's notes, pauses with p, and a stop with s writes the titled notes and empties the editor", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    const rec = fakeRecorder(b, "rec_notes");
    const saved: Array<Record<string, unknown>> = [];
    b.answer("save_recording_notes_file", (a: Record<string, unknown>) => (saved.push(a), null))
      .answer("load_recording_notes_file", "# Standup\n\nold notes") // a titled file reads as its notes
      .answer("list_audio_devices", [{ id: "Mic A", name: "Mic A", is_default: true, device_type: "Input" }])
      .answer("pause_recording", null)
      .answer("get_recording", { id: "rec_notes", title: "Standup", transcript: "[Mic] hi" })
      .answer("update_recording_notes", null);
    await (await h.fetch(`/invoke`, { method: "POST", body: JSON.stringify({ cmd: "start_recording", args: {}, label: "main" }) })).json();
    const w = await h.openWindow("notes", SEEN, VIEW);
    await h.waitReady("notes");
    const editor = w.page.getByRole("textbox", { name: "Notes" });
    await until(async () => (await editor.inputValue()) === "old notes", 5000, "loaded notes");
    await until(async () => (await w.page.locator("[data-view]").getAttribute("data-view")) === "recording", 5000, "recording view");
    await editor.fill("old notes and more");
    await until(() => saved.some((s) => s.content === "old notes and more" && s.recordingId === "rec_notes"), 5000, "auto-save");
    await w.page.locator("main").click({ position: { x: 5, y: 5 } }).catch(() => {});
    await w.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await w.page.keyboard.press("p");
    await until(() => b.called("pause_recording").length === 1, 5000, "pause");
    await w.page.keyboard.press("r");
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(b.called("start_recording").length, 1, "r while recording does nothing");
    await w.page.keyboard.press("s");
    await until(() => saved.some((s) => s.content === "# Standup\n\nold notes and more"), 5000, "titled notes");
    await until(() => b.called("save_recording_transcript_file").length === 1, 5000, "transcript file");
    assert.deepEqual(b.called("save_recording_transcript_file").at(-1)!.args, { recordingId: "rec_notes", transcript: "[Mic] hi" });
    // The row gets the notes themselves, without the title line of the file.
    assert.deepEqual(b.called("update_recording_notes").at(-1)!.args, { id: "rec_notes", notes: "old notes and more" });
    assert.equal(rec.recording, false);
    assert.equal(await editor.inputValue(), "");
    const n = saved.length;
    await editor.fill("after the stop");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(saved.length, n, "nothing is saved without a recording id");
  });

  it("says when notes cannot be saved, and clears that once a save succeeds", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    fakeRecorder(b, "rec_full");
    let full = true;
    b.answer("save_recording_notes_file", () => (full ? Promise.reject(new Error("No space left on device")) : null))
      .answer("load_recording_notes_file", "")
      .answer("list_audio_devices", [])
      .answer("update_recording_notes", null);
    await (await h.fetch(`/invoke`, { method: "POST", body: JSON.stringify({ cmd: "start_recording", args: {}, label: "main" }) })).json();
    const w = await h.openWindow("notes", SEEN, VIEW);
    await h.waitReady("notes");
    const editor = w.page.getByRole("textbox", { name: "Notes" });
    await until(async () => (await w.page.locator("[data-view]").getAttribute("data-view")) === "recording", 5000, "recording view");
    await editor.fill("typed while the disk is full");
    const alert = w.page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Failed to save notes.md: No space left on device");
    full = false;
    await editor.fill("typed once there is room");
    await until(async () => (await alert.count()) === 0, 5000, "the notice clears after a save");
  });
});

describe("notes window with the real dispatcher", { skip: REAL_BRIDGE ? false : "needs the bridge program (OSTREL_BRIDGE)" }, () => {
  it("saves the typed notes to the recording's row, where search finds them, and to notes.md", async () => {
    const lib = new Library(h.dataDir);
    await lib.ready();
    lib.insert([{ id: "rec_notes_real", title: "Design review", created_at: new Date().toISOString(), transcript: "[Mic] hello" }]);
    const w = await h.openWindow("notes", SEEN, VIEW);
    const editor = w.page.getByRole("textbox", { name: "Notes" });
    await editor.waitFor();
    await h.waitReady("notes");
    // The recording the window follows, as the native side announces it.
    await h.emit("recording-started", "rec_notes_real");
    const notesFile = path.join(lib.recordingDir("rec_notes_real"), "notes.md");
    await until(async () => {
      await editor.fill("decided to ship the quokka build");
      await new Promise((r) => setTimeout(r, 200));
      return existsSync(notesFile);
    }, 10000, "notes.md written");
    const found = async () =>
      (await h.invoke<{ id: string }[]>("search_recordings", { query: "quokka", limit: 10 })).map((r) => r.id);
    await until(async () => (await found()).includes("rec_notes_real"), 10000, "search finds the notes");
    assert.equal(readFileSync(notesFile, "utf8"), "decided to ship the quokka build");
    assert.equal(lib.sql("SELECT transcript FROM recordings WHERE id = 'rec_notes_real'"), "[Mic] hello");
  });
});
