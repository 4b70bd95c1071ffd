// Which recording the dashboard shows live, against scripted native answers: only the one the
// state reports as current, never a row that merely lacks its end (a recording that crashed).
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { openDashboard, REC, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted } from "../support/harness";

const CRASHED = { ...REC, id: "rec_crashed", title: "Crashed call", record_start: REC.created_at, record_end: null, duration: null };

describe("dashboard: the live recording", scripted, () => {
  let h: Harness;
  before(async () => {
    h = await Harness.open();
  });
  after(async () => h?.close());
  beforeEach(async () => {
    await resetDashboard(h);
    h.bridge!.answer("list_recordings", (a: { offset?: number }) => (a.offset ? [] : [CRASHED, REC]));
    h.bridge!.answer("get_recording", (a: { id: string }) => (a.id === CRASHED.id ? CRASHED : REC));
  });

  const mode = (page: import("playwright-core").Page, id: string) =>
    page.locator(`.recording-detail[data-id="${id}"]`).getAttribute("data-mode");

  it("a row without its end is played back, whether another recording runs or none", async () => {
    for (const current of [null, "rec_1"]) {
      h.bridge!.answer("get_current_recording_id", current);
      const { page } = await openDashboard(h);
      if (current) {
        // The running one is selected live on opening; the list is one tab away.
        await page.locator('.recording-detail[data-id="rec_1"][data-mode="live"]').waitFor();
      }
      await page.locator('[data-tab="recordings"]').click();
      await page.locator(`.row[data-id="${CRASHED.id}"]`).waitFor();
      assert.deepEqual(await page.locator(".recording-now .row-title").allTextContents(), current ? ["Sync"] : []);
      await page.locator(`.row[data-id="${CRASHED.id}"]`).click();
      await page.locator(`.recording-detail[data-id="${CRASHED.id}"]`).waitFor();
      assert.equal(await mode(page, CRASHED.id), "playback", `with ${current ?? "no"} recording running`);
      await page.locator("audio[data-player]").waitFor({ state: "attached" });
      await h.closeWindows();
    }
  });

  it("the current recording is live until its session stops, then played back", async () => {
    h.bridge!.answer("get_current_recording_id", "rec_1");
    const { page } = await openDashboard(h);
    await page.locator('.recording-detail[data-id="rec_1"][data-mode="live"]').waitFor();
    h.bridge!.answer("get_current_recording_id", null);
    h.bridge!.emit("session-stopped");
    await page.locator('.recording-detail[data-id="rec_1"][data-mode="playback"]').waitFor();
    await h.closeWindows();
  });
});
