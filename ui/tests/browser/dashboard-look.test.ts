// How the dashboard reads and handles in both themes and in a narrow window, against scripted
// native answers: the text of every surface against its own background, the size of the live
// view's pause control, and the sidebar sheet below 768 px.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, beforeEach, describe, it } from "node:test";
import type { Page } from "playwright-core";
import { openDashboard, REC, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted } from "../support/harness";

// The page script is read as plain text: the test runner's transform would add helpers to it
// that the page does not have.
const LOW_CONTRAST = readFileSync(new URL("../support/low-contrast.js", import.meta.url), "utf8");

async function lowContrast(page: Page, selector: string): Promise<string[]> {
  return page.evaluate(`(${LOW_CONTRAST})(${JSON.stringify(selector)})`);
}

describe("dashboard: themes, the pause control and the narrow sidebar", scripted, () => {
  let h: Harness;
  before(async () => {
    h = await Harness.open();
  });
  after(async () => h?.close());
  beforeEach(async () => {
    await resetDashboard(h);
    h.bridge!.answer("get_current_recording_id", null);
  });

  for (const theme of ["dark", "light"]) {
    it(`every surface is readable in the ${theme} theme`, async () => {
      // What's New opens for a version newer than the last one seen.
      const { page } = await openDashboard(h, { theme, last_app_version: "0.1.37" });
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      assert.deepEqual(await lowContrast(page, "[role=dialog]"), [], "What's New");
      await page.locator(".modal-close").first().click();
      await dialog.waitFor({ state: "detached" });
      await page.locator('[data-tab="recordings"]').click();
      assert.deepEqual(await lowContrast(page, ".page-dashboard"), [], "list view");
      await page.locator('.row[data-id="rec_1"]').click();
      await page.locator(".recording-detail").waitFor();

      await page.getByRole("button", { name: /Transcript/ }).click();
      await page.locator(".bubble").first().waitFor();
      assert.deepEqual(await lowContrast(page, ".page-dashboard"), [], "detail, transcript panel and player bar");
      await page.getByRole("tab", { name: "AI Chat" }).click();
      await page.locator(".chat-body").waitFor();
      assert.deepEqual(await lowContrast(page, ".detail-panel"), [], "assistant panel");

      await page.locator(".sidebar-entry", { hasText: "Send Feedback" }).click();
      await page.getByRole("dialog", { name: "Send Feedback" }).waitFor();
      assert.deepEqual(await lowContrast(page, "[role=dialog]"), [], "feedback dialog");
      await page.getByRole("button", { name: "Cancel" }).click();

      // The rating dialog follows the end of a session of the recording shown.
      h.bridge!.emit("session-stopped");
      await page.getByRole("dialog", { name: "Call Rating" }).waitFor();
      assert.deepEqual(await lowContrast(page, "[role=dialog]"), [], "rating dialog");
      await page.getByRole("button", { name: "Skip" }).click();

      await page.setViewportSize({ width: 720, height: 600 });
      await page.getByRole("button", { name: "Toggle sidebar" }).click();
      await page.locator(".sidebar-sheet.open").waitFor();
      assert.deepEqual(await lowContrast(page, ".sidebar-sheet"), [], "sidebar sheet");
      await h.closeWindows();
    });
  }

  it("the live view's pause control is a whole button, not a 6 px strip", async () => {
    h.bridge!.answer("get_current_recording_id", REC.id);
    h.bridge!.answer("pause_recording", null);
    const { page } = await openDashboard(h);
    const pause = page.getByRole("button", { name: "Pause recording" });
    await pause.waitFor();
    const box = await pause.evaluate((el) => ({ w: el.clientWidth, h: el.clientHeight, clipped: el.scrollHeight > el.clientHeight }));
    assert.ok(box.h >= 24 && box.w >= 24, `pause control is ${box.w}x${box.h}`);
    assert.equal(box.clipped, false);
    await pause.click();
    assert.ok(h.bridge!.called("pause_recording").length >= 1);
    // Live lines name their speaker and when they were heard.
    h.bridge!.emit("transcript", { text: "live words", source: "mic", is_final: true });
    const speaker = page.locator(".bubble .speaker").last();
    await speaker.locator("time").waitFor();
    assert.match((await speaker.textContent()) ?? "", /^Mic \d{1,2}:\d{2}:\d{2}/);
    await h.closeWindows();
  });

  it("below 768 px the sidebar button opens and closes the sheet", async () => {
    const { page } = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 720, height: 600 });
    const sheet = page.locator("nav.sidebar-sheet");
    await sheet.waitFor({ state: "attached" });
    const left = () => sheet.evaluate((el) => el.getBoundingClientRect().left);
    assert.ok((await left()) < 0, "the sheet starts hidden");
    await page.getByRole("button", { name: "Toggle sidebar" }).click();
    await page.locator("nav.sidebar-sheet.open").waitFor();
    await page.waitForFunction(() => document.querySelector("nav.sidebar-sheet")!.getBoundingClientRect().left >= 0);
    // A tab chosen in the sheet shows it and closes the sheet.
    await page.locator('.sidebar-sheet [data-tab="recordings"]').click();
    await page.locator('.row[data-id="rec_1"]').waitFor();
    await page.locator("nav.sidebar-sheet.open").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Toggle sidebar" }).click();
    await page.locator("nav.sidebar-sheet.open").waitFor();
    await page.getByRole("button", { name: "Toggle sidebar" }).click();
    await page.locator("nav.sidebar-sheet.open").waitFor({ state: "detached" });
    await h.closeWindows();
  });
});
