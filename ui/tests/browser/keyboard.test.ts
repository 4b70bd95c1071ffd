// The page with the keyboard alone, against scripted native answers: a recording started, paused,
// resumed and stopped; rows opened, walked with the arrows, starred and their menu opened with the
// menu key; notes edited; settings opened and closed; and every control reached shows its ring.
import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import type { Page } from "playwright-core";
import { openDashboard, REC, resetDashboard } from "../support/dashboard-fixture";
import { fakeRecorder } from "../support/fake-bridge";
import { Harness, scripted, until } from "../support/harness";

const SEEN = { hasSeenOnboarding: "true" };

/** What has the focus: its name (aria-label, else its text, else its title) and whether a ring is drawn. */
async function focused(page: Page): Promise<{ name: string; cls: string; ring: boolean; tag: string }> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { name: "", cls: "", ring: false, tag: "" };
    const st = getComputedStyle(el);
    const ring = (st.outlineStyle !== "none" && parseFloat(st.outlineWidth) > 0) || !!el.closest(":focus-within.titlebar-search");
    return { name: (el.getAttribute("aria-label") || el.textContent?.trim() || el.title || "").trim(), cls: el.className, ring, tag: el.tagName };
  });
}

/** Presses Tab (Shift+Tab when `back`) until the focus is on a control whose name matches. */
async function tabTo(page: Page, name: RegExp | string, back = false, limit = 60): Promise<void> {
  const seen: string[] = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const f = await focused(page);
    seen.push(f.name);
    if (typeof name === "string" ? f.name === name : name.test(f.name)) {
      assert.ok(f.ring, `${f.name} (${f.tag}.${f.cls}) shows no focus ring`);
      return;
    }
  }
  throw new Error(`Tab never reached ${name}; went through ${JSON.stringify(seen)}`);
}

describe("the keyboard alone", scripted, () => {
  let h: Harness;
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());
  beforeEach(async () => {
    await resetDashboard(h);
    const b = h.bridge!;
    b.answer("list_recordings", (a: { offset?: number }) =>
      a.offset ? [] : [REC, { ...REC, id: "rec_2", title: "Second" }, { ...REC, id: "rec_3", title: "Third" }],
    );
    b.answer("get_recording", (a: { id: string }) => ({ ...REC, id: a.id, title: a.id === "rec_2" ? "Second" : REC.title }));
    b.answer("update_recording_notes", null).answer("save_recording_notes_file", null).answer("toggle_favorite", null);
  });

  it("starts, pauses, resumes and stops a recording from the dashboard", async () => {
    const b = h.bridge!;
    const rec = fakeRecorder(b);
    b.answer("pause_recording", () => {
      rec.paused = true;
      b.emit("recording-paused");
      return null;
    }).answer("resume_recording", () => {
      rec.paused = false;
      b.emit("recording-resumed");
      return null;
    });
    const { page } = await openDashboard(h, SEEN);
    await page.locator(".titlebar").waitFor();
    await tabTo(page, "Start Recording");
    await page.keyboard.press("Enter");
    await until(() => b.called("start_recording").length === 1, 5000, "start");
    // The dashboard follows the recording it started: the live view, whose controls are next.
    await page.locator('.recording-detail[data-mode="live"]').waitFor();
    // The start button went with the list: the focus is on the live view's title, not the page.
    await until(async () => (await focused(page)).cls.includes("title-btn"), 5000, "the focus on the live view's title");
    await tabTo(page, "Pause recording");
    await page.keyboard.press(" ");
    await until(() => b.called("pause_recording").length === 1, 5000, "pause");
    await until(async () => (await focused(page)).name === "Resume recording", 5000, "the control turning into Resume");
    // The pause's answer can come after its event: until then the control ignores a press.
    for (let i = 0; i < 5 && b.called("resume_recording").length === 0; i++) {
      await page.keyboard.press("Enter");
      await until(() => b.called("resume_recording").length === 1, 1000, "resume").catch(() => {});
    }
    assert.equal(b.called("resume_recording").length, 1, "resume");
    await tabTo(page, "Stop recording");
    await page.keyboard.press("Enter");
    await until(() => b.called("stop_recording").length >= 1, 5000, "stop");
    await until(async () => (await page.getByRole("button", { name: "Start Recording" }).count()) === 1, 5000, "idle again");
    await page.locator('.recording-detail[data-mode="playback"]').waitFor();
    await until(async () => (await focused(page)).tag !== "", 5000, "the focus kept in the view after the stop");
  });

  it("starts and stops from the recorder bar, whose every button is in the Tab order", async () => {
    const b = h.bridge!;
    fakeRecorder(b);
    const bar = await h.openWindow("main", SEEN);
    await bar.page.getByRole("button", { name: "Start Recording" }).waitFor();
    for (const name of ["Recent Recordings", "Settings", "Collapse", "Start Recording"]) await tabTo(bar.page, name);
    await bar.page.keyboard.press("Enter");
    await until(() => b.called("start_recording").length === 1, 5000, "start");
    await bar.page.getByTitle("Stop recording").waitFor();
    await tabTo(bar.page, "Stop recording");
    await bar.page.keyboard.press(" ");
    await until(() => b.called("stop_recording").length >= 1, 5000, "stop");
  });

  it("walks the list, opens a row's menu and the row, edits its notes, and opens and closes settings", async () => {
    const b = h.bridge!;
    const { page } = await openDashboard(h, SEEN);
    await page.locator(".titlebar").waitFor();
    await tabTo(page, /Recordings$/);
    await page.keyboard.press("Enter");
    await page.locator('.row[data-id="rec_3"]').waitFor();
    await tabTo(page, /^Sync/);
    const row = async () => page.evaluate(() => document.activeElement?.closest(".row")?.getAttribute("data-id") ?? null);
    assert.equal(await row(), "rec_1");
    await page.keyboard.press("ArrowDown");
    assert.equal(await row(), "rec_2");
    await page.keyboard.press("End");
    assert.equal(await row(), "rec_3");
    await page.keyboard.press("ArrowUp");
    assert.equal(await row(), "rec_2");
    // The star, hidden until hovered, is the next stop and shows while it has the focus.
    await page.keyboard.press("Tab");
    assert.equal((await focused(page)).name, "Add to favorites");
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement!).opacity), "1");
    await page.keyboard.press("Enter");
    await until(() => b.called("toggle_favorite").length === 1, 5000, "star");
    await page.keyboard.press("Shift+Tab");

    for (const key of ["Shift+F10", "ContextMenu"]) {
      await page.keyboard.press(key);
      await page.locator(".context-menu").waitFor();
      assert.equal((await focused(page)).name, "▶ Open Recording", key);
      await page.keyboard.press("ArrowDown");
      assert.match((await focused(page)).name, /Favorites/);
      await page.keyboard.press("Escape");
      await page.locator(".context-menu").waitFor({ state: "detached" });
      assert.equal(await row(), "rec_2", `${key}: the focus is back on the row`);
    }
    await page.keyboard.press("Enter");
    await page.locator('.recording-detail[data-id="rec_2"]').waitFor();

    await tabTo(page, "Notes");
    await page.keyboard.type("typed by keys");
    await until(() => b.called("update_recording_notes").some((c) => c.args.notes === "typed by keys"), 5000, "notes saved");

    await tabTo(page, /Settings$/);
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), "the focus is in the dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await until(async () => /Settings$/.test((await focused(page)).name), 2000, "the focus back on Settings");

    // Another tab chosen by keys, then the dialog opened again from the sidebar: General is shown,
    // and the ring is on General, not on the tab used last.
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await tabTo(page, /About$/);
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "About" }).first().waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // What has the focus when the dialog enters the page, before anything else runs: a key pressed
    // as soon as it shows goes to it.
    await page.evaluate(() => {
      const w = window as unknown as { focusAtOpen?: string };
      delete w.focusAtOpen;
      const seen = new MutationObserver(() => {
        if (!document.querySelector("[role=dialog]")) return;
        w.focusAtOpen = document.activeElement?.textContent?.trim() ?? "";
        seen.disconnect();
      });
      seen.observe(document.body, { childList: true, subtree: true });
    });
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "General Settings" }).waitFor();
    assert.match(await page.evaluate(() => (window as unknown as { focusAtOpen?: string }).focusAtOpen ?? ""), /General$/);
    assert.match((await focused(page)).name, /General$/);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-pressed")), "true");
  });

  it("Enter and Space open rows of the Recent Recordings window, the arrows walk them, the menu key opens their menu", async () => {
    const b = h.bridge!;
    const now = Date.now();
    const rows = [0, 1, 2].map((i) => ({ ...REC, id: `r${i}`, title: `Call ${i}`, created_at: new Date(now - i * 60_000).toISOString() }));
    b.answer("list_recordings_by_date_range", rows).answer("get_recording_transcript", null).answer("load_recording_transcript_file", "");
    const w = await h.openWindow("recordings", SEEN, { width: 900, height: 700 });
    await w.page.locator(".rec-row[data-id=r2]").waitFor();
    await tabTo(w.page, /Call 0/);
    await w.page.keyboard.press("ArrowDown");
    await w.page.keyboard.press(" ");
    await w.page.locator(".rec-row.selected[data-id=r1]").waitFor();
    await w.page.keyboard.press("ArrowDown");
    await w.page.keyboard.press("Enter");
    await w.page.locator(".rec-row.selected[data-id=r2]").waitFor();
    await w.page.keyboard.press("Shift+F10");
    await w.page.locator(".context-menu").waitFor();
    assert.equal((await focused(w.page)).name, "Open Recording");
    await w.page.keyboard.press("Escape");
    await w.page.locator(".context-menu").waitFor({ state: "detached" });
    assert.match((await focused(w.page)).name, /Call 2/);
  });
});
