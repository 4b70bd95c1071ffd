// Failures and states the page used to hide, against scripted native answers: the wizard's failed
// downloads and its first permission check across Back, one recommended speech model, a failed
// assistant question kept out of the history, the chat panel after the assistant is switched on,
// the Account tab after the sign-in window was closed, and favourites and renames that fail.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { openRecording, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted, until } from "../support/harness";
import { openSettings } from "../support/settings";

const SPEECH = [
  { name: "Base (English)", file_name: "ggml-base.en.bin", url: "", size_mb: 142, description: "Balanced" },
  { name: "Distil Small (English)", file_name: "ggml-distil-small.en.bin", url: "", size_mb: 336, description: "2x faster than Small, great accuracy (RECOMMENDED)" },
];
const LLMS = [{ name: "Llama 3.2 3B (Recommended)", file_name: "Llama-3.2-3B-Instruct-Q4_K_M.gguf", size_mb: 2020, parameters: "3B", description: "Best", installed: false }];
const OFFLINE = "Failed to download model: Could not resolve host: huggingface.co";

describe("failures shown and states kept", scripted, () => {
  let h: Harness;
  before(async () => {
    h = await Harness.open();
  });
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());

  /** The wizard's commands on a machine with no network and no model, the microphone as given. */
  const offlineWizard = (mic: () => boolean) =>
    h.bridge!.answer("check_microphone_access", mic)
      .answer("check_system_audio_access", true)
      .answer("check_accessibility_access", false)
      .answer("get_available_models", SPEECH)
      .answer("list_installed_models", [])
      .answer("get_available_llm_models", LLMS)
      .answer("download_whisper_model", () => Promise.reject(new Error(OFFLINE)))
      .answer("download_llm_model", () => Promise.reject(new Error(OFFLINE)));

  it("wizard: the first permission check outlives Back", async () => {
    let mic = false;
    offlineWizard(() => mic);
    const w = await h.openWindow("setup", {}, { width: 500, height: 680 });
    const button = (name: string) => w.page.getByRole("button", { name, exact: true });
    await button("Get Started").click();
    await w.page.locator('[data-permission=Microphone][data-granted="false"]').waitFor();
    // Granted elsewhere while the wizard is open, noticed after going Back and returning.
    mic = true;
    await button("Back").click();
    await button("Get Started").click();
    await w.page.locator('[data-permission=Microphone][data-granted="true"]').waitFor();
    await w.page.locator("[data-restart]").getByText("Restart Required").waitFor();
    assert.equal(await button("Continue").isDisabled(), true);
  });

  it("wizard: a failed download names the reason and the folder; one model is recommended", async () => {
    offlineWizard(() => true);
    const w = await h.openWindow("setup", {}, { width: 500, height: 680 });
    await w.page.getByRole("button", { name: "Get Started", exact: true }).click();
    await w.page.getByRole("button", { name: "Continue", exact: true }).click();
    const rec = w.page.locator(".model-card.recommended[data-model='ggml-base.en.bin']");
    await rec.getByRole("button", { name: "Get" }).click();
    const speech = w.page.locator("[data-download-error=speech]");
    await speech.waitFor();
    assert.match((await speech.textContent()) ?? "", new RegExp(`Download failed: ${OFFLINE}`));
    assert.match((await speech.textContent()) ?? "", /~\/\.local\/share\/com\.ostrel\.recorder\/models\)/);
    await rec.getByRole("button", { name: "Get" }).waitFor();
    await w.page.locator(".model-card.recommended[data-model='Llama-3.2-3B-Instruct-Q4_K_M.gguf']").getByRole("button", { name: "Get" }).click();
    await w.page.locator("[data-download-error=llm]").getByText(/com\.ostrel\.recorder\/models\/llm/).first().waitFor();
    // Only the recommended card says "recommended".
    await w.page.getByText("More options").first().click();
    assert.equal(await w.page.getByText(/recommended/i).count(), 2, "the two Recommended badges only");
    assert.equal(await w.page.locator("[data-model='ggml-distil-small.en.bin']").getByText(/recommended/i).count(), 0);
  });

  it("a failed question stays in the list and is saved with the next exchange, without its error", async () => {
    await resetDashboard(h);
    const b = h.bridge!;
    let n = 0;
    b.answer("ask_transcript_question", () => {
      n++;
      if (n === 1) return Promise.reject(new Error("Failed to run llama-run"));
      b.emit("llm-token", "Yes.");
      return null;
    });
    b.answer("save_chat_history", null);
    const { page } = await openRecording(h);
    await page.getByRole("button", { name: /AI/ }).last().click();
    const input = page.getByPlaceholder("Ask about this recording...");
    await input.fill("first?");
    await input.press("Enter");
    await page.getByText(/Error: Failed to run llama-run/).waitFor();
    await input.fill("second?");
    await input.press("Enter");
    await until(() => b.called("save_chat_history").length === 1, 5000, "save");
    const saved = b.called("save_chat_history")[0].args.messages as { role: string; content: string }[];
    assert.deepEqual(saved.map((m) => [m.role, m.content]), [["user", "first?"], ["user", "second?"], ["assistant", "Yes."]]);
  });

  it("the chat panel follows the assistant switched on in the settings", async () => {
    await resetDashboard(h);
    const b = h.bridge!;
    let enabled = false;
    b.answer("get_llm_status", () => ({ enabled, model_loaded: false }))
      .answer("is_llm_enabled", () => enabled)
      .answer("set_llm_enabled", (a: { enabled: boolean }) => {
        enabled = a.enabled;
        return null;
      })
      .answer("get_available_llm_models", LLMS)
      .answer("check_tessary_availability", { llm: { available: false }, speech: { available: false } })
      .answer("get_active_whisper_model", null);
    const { page } = await openRecording(h);
    await page.getByRole("button", { name: /AI/ }).last().click();
    await page.getByText("AI Chat requires a local model").waitFor();
    await h.emit("open-settings-modal", { tab: "ai" });
    await page.getByRole("switch", { name: "Local AI" }).click();
    await until(() => enabled, 5000, "switched on");
    await page.locator(".settings-close").click();
    await page.getByPlaceholder("Ask about this recording...").waitFor();
    assert.equal(await page.getByText("AI Chat requires a local model").count(), 0);
  });

  it("a favourite, a rename or notes the native side refuses are shown, and the star keeps its state", async () => {
    await resetDashboard(h);
    const refuse = (what: string) => () => Promise.reject(new Error(`database is locked (${what})`));
    h.bridge!.answer("toggle_favorite", refuse("favourite")).answer("update_recording_title", refuse("rename"));
    const { page } = await openRecording(h);
    const toast = page.locator("[data-toast-host]");
    const star = page.getByRole("button", { name: "Add to favorites" });
    await star.click();
    await toast.getByText("Failed to toggle favorite", { exact: true }).waitFor();
    await toast.getByText("database is locked (favourite)").waitFor();
    await star.waitFor();

    await page.locator(".detail-title").click();
    await page.locator(".title-input").fill("Renamed");
    await page.locator(".title-input").press("Enter");
    await toast.getByText("Failed to update title", { exact: true }).waitFor();
    await toast.getByText("database is locked (rename)").waitFor();
    await page.locator(".title-input").press("Escape");

    // Notes that cannot be saved are not lost without a word.
    await page.getByPlaceholder("Write notes...").fill("kept in view");
    await toast.getByText("Failed to auto-save notes", { exact: true }).waitFor({ timeout: 10_000 });
  });

  it("Account: closing the sign-in window gives the Login button back", async () => {
    const b = h.bridge!;
    b.answer("get_auth_status", { state: "signed_out", message: null, waitingS: 0 }).answer("start_auth_flow", "https://id.example/auth");
    const w = await openSettings(h, "account");
    // The sign-in window closes and this window has the focus again, as soon as it shows the
    // sign-in running.
    await w.page.evaluate(() =>
      new MutationObserver((_, o) => {
        if (!document.body.textContent?.includes("Opening login window...")) return;
        o.disconnect();
        window.dispatchEvent(new Event("focus"));
      }).observe(document.body, { childList: true, subtree: true, characterData: true }),
    );
    await w.page.getByRole("button", { name: "Login" }).click();
    await w.page.getByText("Not logged in: the sign-in did not finish", { exact: false }).waitFor();
    await w.page.getByRole("button", { name: "Login" }).waitFor();
    assert.equal(await w.page.getByText("Opening login window...").count(), 0);
  });
});
