// Every view of every window in both themes through axe-core: no serious or critical violation
// (contrast, names, list and control structure), against scripted native answers.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { seriousViolations } from "../support/axe";
import { openDashboard, REC, resetDashboard } from "../support/dashboard-fixture";
import { fakeRecorder } from "../support/fake-bridge";
import { Harness, scripted } from "../support/harness";
import { openSettings } from "../support/settings";

const SEEN = { hasSeenOnboarding: "true" };
const SPEECH = [{ name: "Base (English)", file_name: "ggml-base.en.bin", url: "", size_mb: 142, description: "Balanced" }];
// Far more lines than a transcript's panel or pane shows, so each of them scrolls.
const HEARD = Array.from({ length: 60 }, (_, i) => ({ text: `line ${i} of what was said`, source: i % 2 ? "system" : "mic" }));
const STORED = HEARD.map((l) => `[${l.source === "mic" ? "Mic" : "System"}] ${l.text}`).join("\n");
async function hear(h: Harness) {
  for (const [i, l] of HEARD.entries()) await h.emit("transcript", { ...l, timestamp: i, is_final: true });
}
const manyLines = (page: import("playwright-core").Page) =>
  page.waitForFunction(() => Number((document.querySelector(".transcript-body") as HTMLElement | null)?.dataset.lines) >= 60);

describe("accessibility of every view", scripted, () => {
  let h: Harness;
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());

  for (const theme of ["dark", "light"]) {
    it(`the bar, the dashboard's list and detail, and every settings tab (${theme})`, async () => {
      await resetDashboard(h);
      const b = h.bridge!;
      b.answer("list_recordings", (a: { offset?: number }) => (a.offset ? [] : [REC, { ...REC, id: "rec_2", title: "Starred", is_favorite: true }]));
      b.answer("get_recording", { ...REC, transcript: STORED });
      b.answer("is_authenticated", false).answer("get_available_models", SPEECH).answer("get_available_llm_models", []);
      const found: string[] = [];
      const check = async (what: string, page: import("playwright-core").Page) => {
        for (const v of await seriousViolations(page)) found.push(`${what}: ${v}`);
      };
      const notch = await h.openWindow("main", { theme, ...SEEN, window_style: "notch" }, { width: 300, height: 38 });
      await notch.page.getByTitle("Start Recording").waitFor();
      await check("notch bar", notch.page);
      await notch.page.close();
      fakeRecorder(b);
      const bar = await h.openWindow("main", { theme, ...SEEN });
      await bar.page.getByRole("button", { name: "Start Recording" }).waitFor();
      await check("bar", bar.page);
      await bar.page.getByRole("button", { name: "Start Recording" }).click();
      await bar.page.getByTitle("Stop recording").waitFor();
      await check("bar while recording", bar.page);
      const liveView = await openDashboard(h, { theme, ...SEEN });
      await liveView.page.locator('.recording-detail[data-mode="live"]').waitFor();
      await hear(h);
      await manyLines(liveView.page);
      await check("live detail", liveView.page);
      await liveView.page.close();
      await bar.page.getByTitle("Stop recording").click();
      await bar.page.getByRole("button", { name: "Start Recording" }).waitFor();

      // What's New opens for a version newer than the last one seen.
      const { page } = await openDashboard(h, { theme, ...SEEN, last_app_version: "0.1.37" });
      await page.getByRole("dialog").waitFor();
      await check("What's New", page);
      await page.locator(".modal-close").first().click();
      await page.locator('[data-tab="recordings"]').click();
      await page.locator('.row[data-id="rec_1"]').waitFor();
      await check("list", page);
      await page.locator('.row[data-id="rec_2"]').click({ button: "right" });
      await page.locator(".context-menu").waitFor();
      await check("a row's menu", page);
      await page.keyboard.press("Escape");
      await page.locator('.row[data-id="rec_1"]').click();
      await page.locator(".recording-detail").waitFor();
      await page.getByRole("button", { name: /Transcript/ }).click();
      await manyLines(page);
      await check("detail", page);

      for (const tab of ["general", "calendar", "account", "ai", "appearance", "about"]) {
        const w = await openSettings(h, tab, { tab }, { theme });
        await w.page.waitForTimeout(200);
        await check(`settings ${tab}`, w.page);
        await w.page.close();
      }
      assert.deepEqual(found, []);
    });

    it(`the setup steps and the notes, transcript and recordings windows (${theme})`, async () => {
      await resetDashboard(h);
      const b = h.bridge!;
      b.answer("get_available_models", SPEECH).answer("get_available_llm_models", []).answer("list_installed_models", ["ggml-base.en.bin"]);
      b.answer("list_recordings_by_date_range", [REC]).answer("list_audio_devices", []).answer("is_llm_enabled", false);
      const found: string[] = [];
      const check = async (what: string, page: import("playwright-core").Page) => {
        for (const v of await seriousViolations(page)) found.push(`${what}: ${v}`);
      };
      const setup = await h.openWindow("setup", { theme }, { width: 500, height: 680 });
      for (const [step, next] of [["welcome", "Get Started"], ["permissions", "Continue"], ["model", "Continue"], ["style", null]] as const) {
        await setup.page.locator(`[data-step=${step}]`).waitFor();
        await setup.page.waitForTimeout(200);
        await check(`setup ${step}`, setup.page);
        if (next) await setup.page.getByRole("button", { name: next, exact: true }).click();
      }
      const notes = await h.openWindow("notes", { theme, ...SEEN }, { width: 900, height: 700 });
      await notes.page.locator("textarea").waitFor();
      await check("notes", notes.page);
      b.answer("list_installed_models", []);
      const transcript = await h.openWindow("transcript", { theme, ...SEEN }, { width: 900, height: 700 });
      await transcript.page.getByRole("heading", { name: "No AI Models Installed" }).waitFor();
      await check("transcript without models", transcript.page);
      b.answer("list_installed_models", ["ggml-base.en.bin"]);
      const live = await h.openWindow("transcript", { theme, ...SEEN }, { width: 900, height: 700 });
      await live.page.getByText("Waiting for transcription...").waitFor();
      await hear(h);
      // The pane draws only the entries in view; it counts them all.
      await live.page.locator("[data-count]").getByText("60 entries").waitFor();
      await live.page.locator(".entry").first().waitFor();
      await check("transcript", live.page);
      const recent = await h.openWindow("recordings", { theme, ...SEEN }, { width: 900, height: 700 });
      await recent.page.getByText(REC.title).first().waitFor();
      await check("recordings", recent.page);
      assert.deepEqual(found, []);
    });
  }
});
