import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { Harness, scripted, until, type OpenedPage } from "../support/harness";

let h: Harness;

const WIZARD = { width: 500, height: 680 };
const step = (w: OpenedPage) => w.page.locator("[data-page=SetupWizard]").getAttribute("data-step");
const button = (w: OpenedPage, name: string) => w.page.getByRole("button", { name, exact: true });

const SPEECH = [
  { name: "Tiny (English)", file_name: "ggml-tiny.en.bin", url: "", size_mb: 39, description: "Fastest" },
  { name: "Base (English)", file_name: "ggml-base.en.bin", url: "", size_mb: 142, description: "Balanced" },
];
const LLMS = [
  { name: "Llama 3.2 3B (Recommended)", file_name: "Llama-3.2-3B-Instruct-Q4_K_M.gguf", size_mb: 2020, parameters: "3B", description: "Best", installed: false },
  { name: "TinyLlama 1.1B", file_name: "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf", size_mb: 669, parameters: "1.1B", description: "Small", installed: false },
];

describe("setup wizard", scripted, () => {
  // Inside the suite: where it is skipped (against the real bridge), no browser is started.
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());
  it("walks from nothing to a finished setup: a restart for new access, a speech model with progress, the style", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    let micGranted = false;
    let installed: string[] = [];
    const llms = LLMS.map((m) => ({ ...m }));
    b.answer("check_microphone_access", () => micGranted)
      .answer("check_system_audio_access", true)
      .answer("check_accessibility_access", false)
      .answer("request_microphone_access", () => {
        micGranted = true;
        return null;
      })
      .answer("plugin:process|restart", null)
      .answer("plugin:window|destroy", null)
      .answer("get_available_models", SPEECH)
      .answer("list_installed_models", () => installed)
      .answer("get_available_llm_models", () => llms)
      .answer("set_active_whisper_model", null)
      .answer("set_llm_enabled", null)
      .answer("set_auto_launch", null)
      .answer("set_menu_bar_mode", null);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    b.answer("download_whisper_model", async (a: Record<string, unknown>) => {
      b.emit("model-download-progress", { downloaded: 50, total: 100, percent: 50 });
      await gate;
      installed = [String(a.modelName)];
      return null;
    });
    b.answer("download_llm_model", (a: Record<string, unknown>) => {
      b.emit("llm-download-progress", { downloaded: 1, total: 1, percent: 100, model: a.fileName });
      llms.find((m) => m.file_name === a.fileName)!.installed = true;
      return null;
    });
    const w = await h.openWindow("setup", {}, WIZARD);
    await h.waitReady("setup");
    await button(w, "Get Started").click();
    await until(async () => (await step(w)) === "permissions", 5000, "permissions");
    await w.page.getByText("Grant microphone and system audio access to continue").waitFor();
    assert.equal(await button(w, "Continue").isDisabled(), true);
    // Accessibility never blocks; granting the microphone now needs a restart before going on.
    await w.page.locator("[data-permission=Microphone]").getByRole("button", { name: "Grant" }).click();
    await w.page.locator("[data-restart]").getByText("Restart Required").waitFor();
    assert.equal(await button(w, "Continue").isDisabled(), true);
    await button(w, "Restart").click();
    await until(() => b.called("plugin:process|restart", "setup").length === 1, 5000, "restart");
    // A page opened again (as after the restart) starts over with a fresh first check.
    await w.page.reload();
    await button(w, "Get Started").click();
    await until(async () => !(await button(w, "Continue").isDisabled()), 5000, "continue enabled");
    await button(w, "Continue").click();
    await until(async () => (await step(w)) === "model", 5000, "model");
    await w.page.getByText("Download a transcription model to continue").waitFor();
    const rec = w.page.locator(".model-card.recommended[data-model='ggml-base.en.bin']");
    await rec.getByText("142 MB • Fast, accurate English").waitFor();
    await rec.getByRole("button", { name: "Get" }).click();
    await rec.getByText("50%").waitFor();
    // Every "Get" is disabled while a download runs.
    for (const g of await w.page.getByRole("button", { name: "Get" }).all()) assert.equal(await g.isDisabled(), true);
    release();
    await rec.locator(".ok-mark").waitFor();
    assert.deepEqual(b.called("set_active_whisper_model").at(-1)!.args, { fileName: "ggml-base.en.bin" });
    const llmCard = w.page.locator(".model-card.recommended[data-model='Llama-3.2-3B-Instruct-Q4_K_M.gguf']");
    await llmCard.getByText("Llama 3.2 3B", { exact: false }).first().waitFor();
    assert.equal(await llmCard.getByText("(Recommended)").count(), 0);
    await llmCard.getByText("2.0 GB • Best").waitFor();
    await llmCard.getByRole("button", { name: "Get" }).click();
    await llmCard.locator(".ok-mark").waitFor();
    assert.deepEqual(b.called("set_llm_enabled").at(-1)!.args, { enabled: true });
    await button(w, "Continue").click();
    await until(async () => (await step(w)) === "style", 5000, "style");
    await w.page.getByRole("button", { name: /Light/ }).click();
    await w.page.getByRole("button", { name: /Notch Mode/ }).click();
    await w.page.getByRole("switch", { name: "Hide until meeting" }).click();
    assert.equal(b.called("set_notch_mode").length, 0, "choosing applies nothing yet");
    await button(w, "Continue").click();
    await w.page.getByText("• Light theme").waitFor();
    await w.page.getByText("• Notch mode").waitFor();
    await w.page.getByText("• Hidden until meeting detected").waitFor();
    await w.page.getByText("• Click the tray icon to show the recorder").waitFor();
    await button(w, "Start Using Ostrel").dblclick();
    await until(() => b.called("plugin:window|destroy", "setup").length > 0, 5000, "closed");
    await new Promise((r) => setTimeout(r, 300));
    // Every window's page starts meeting detection when it loads: take the calls from finishing on.
    const all = b.calls.map((c) => c.cmd);
    const order = all
      .slice(all.indexOf("set_auto_launch"))
      .filter((c) => /set_auto_launch|start_meeting_detection|set_notch_mode|set_menu_bar_mode|hide_main_window|window\|destroy/.test(c));
    assert.deepEqual(order, [
      "set_auto_launch",
      "start_meeting_detection",
      "set_notch_mode",
      "set_menu_bar_mode",
      "hide_main_window",
      "plugin:window|destroy",
    ]);
    assert.deepEqual(b.called("set_notch_mode")[0].args, { enabled: true });
    assert.deepEqual(b.called("set_menu_bar_mode")[0].args, { enabled: true });
    const stored = await w.page.evaluate(() => [localStorage.getItem("hasSeenOnboarding"), localStorage.getItem("theme"), localStorage.getItem("window_style")]);
    assert.deepEqual(stored, ["true", "light", "notch"]);
  });

  it("shows no recommended card for a catalogue without it, and Escape closes storing nothing", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    b.answer("check_microphone_access", true)
      .answer("check_system_audio_access", true)
      .answer("get_available_models", [SPEECH[0]])
      .answer("list_installed_models", [])
      .answer("get_available_llm_models", [LLMS[1]])
      .answer("plugin:window|destroy", () => {
        throw new Error("refused");
      })
      .answer("plugin:window|hide", null);
    const w = await h.openWindow("setup", {}, WIZARD);
    await button(w, "Get Started").click();
    await button(w, "Continue").click();
    await w.page.getByText("More options (1)").waitFor();
    assert.equal(await w.page.locator(".model-card.recommended").count(), 0);
    assert.equal(await button(w, "Continue").isDisabled(), true);
    await w.page.keyboard.press("Escape");
    await until(() => b.called("plugin:window|hide", "setup").length === 1, 5000, "hidden after a refused destroy");
    // The page logs before it asks to hide, but its console lines reach the test on another channel.
    await until(() => w.console.some((m) => m.startsWith("Failed to close setup window:")), 5000, "the refused destroy logged");
    assert.equal(await w.page.evaluate(() => localStorage.getItem("hasSeenOnboarding")), null);
  });
});
