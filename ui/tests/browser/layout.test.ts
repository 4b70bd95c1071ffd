// The dashboard at the sizes it allows, against scripted native answers: long titles cut in the
// list and the sidebar and bounded in the detail view, the notes in view and editable with the
// panel open, the line being typed above the player bar in low windows, toasts clear of that bar,
// a row moved to by the keys shown whole, a renamed favourite followed by the sidebar, and
// right-to-left text laid out from the right.
import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import type { Page } from "playwright-core";
import { REC, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted, until } from "../support/harness";

const SIZES = [
  { width: 900, height: 650 },
  { width: 700, height: 500 },
];
const STORAGE = { last_app_version: "0.1.38", hasSeenOnboarding: "true" };
const WORDS = ("Quarterly planning with the design, research and platform teams ").repeat(5).slice(0, 305);
const LONG = "x".repeat(5000);
const NOTES = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join("\n");

/** What sticks out sideways: elements wider than their box that scroll, and the page itself. */
async function sidewaysScroll(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const doc = document.scrollingElement!;
    if (doc.scrollWidth > doc.clientWidth) out.push(`page ${doc.scrollWidth} > ${doc.clientWidth}`);
    for (const el of document.querySelectorAll<HTMLElement>(".content-panel, .list-scroller, .detail-column, .notes, .sidebar")) {
      const st = getComputedStyle(el);
      if (el.scrollWidth > el.clientWidth + 1 && st.overflowX !== "hidden") out.push(`${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return out;
  });
}

/**
 * Where the caret's line of the notes is drawn in the window, and where the floating player bar
 * begins: a copy of the text up to the caret, laid out as the notes lay it out, gives the line.
 */
async function caretLine(page: Page): Promise<{ top: number; bottom: number; barTop: number; viewTop: number; window: number }> {
  return page.locator(".notes").evaluate((ta: HTMLTextAreaElement) => {
    const st = getComputedStyle(ta);
    const copy = document.createElement("div");
    Object.assign(copy.style, { position: "absolute", visibility: "hidden", top: "0", left: "0", font: st.font, lineHeight: st.lineHeight,
      letterSpacing: st.letterSpacing, whiteSpace: "pre-wrap", overflowWrap: "break-word", padding: st.padding, border: "0",
      boxSizing: "content-box", width: `${ta.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight)}px` });
    copy.textContent = ta.value.slice(0, ta.selectionStart);
    const mark = copy.appendChild(document.createElement("span"));
    mark.textContent = "\u200b";
    document.body.append(copy);
    const top = ta.getBoundingClientRect().top + ta.clientTop + mark.offsetTop - ta.scrollTop;
    const height = mark.offsetHeight;
    copy.remove();
    return { top, bottom: top + height, barTop: document.querySelector(".bottom-bar")!.getBoundingClientRect().top,
      viewTop: document.querySelector(".content-panel")!.getBoundingClientRect().top, window: innerHeight };
  });
}

/** Opens the Recordings tab; below 768 px the sidebar is a sheet, opened first. */
async function recordingsTab(page: Page, size: { width: number }): Promise<void> {
  if (size.width < 768) await page.getByRole("button", { name: "Toggle sidebar" }).click();
  await page.locator('[data-tab="recordings"]').click();
}

/** Shows the sidebar: below 768 px its sheet is opened. */
async function showSidebar(page: Page, size: { width: number }): Promise<void> {
  if (size.width < 768) await page.getByRole("button", { name: "Toggle sidebar" }).click();
  await page.locator(".sidebar-favorite").first().waitFor();
  await page.waitForTimeout(300);
}

describe("dashboard layout at the sizes it allows", scripted, () => {
  let h: Harness;
  let recs: (typeof REC)[];
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());
  beforeEach(async () => {
    await resetDashboard(h);
    recs = [
      { ...REC, id: "rec_words", title: WORDS, is_favorite: true, notes: NOTES },
      { ...REC, id: "rec_long", title: LONG, is_favorite: true },
      { ...REC, id: "rec_rtl", title: "اجتماع الفريق الأسبوعي", is_favorite: true, transcript: "[Mic] مرحبا بالجميع\n[System] שלום לכולם" },
    ];
    const b = h.bridge!;
    b.answer("list_recordings", (a: { offset?: number }) => (a.offset ? [] : recs));
    b.answer("get_favorite_recordings", () => recs.filter((r) => r.is_favorite));
    b.answer("get_recording", (a: { id: string }) => recs.find((r) => r.id === a.id) ?? null);
    b.answer("load_recording_notes_file", (a: { recordingId: string }) => recs.find((r) => r.id === a.recordingId)?.notes ?? "");
    b.answer("update_recording_title", (a: { id: string; title: string }) => {
      recs = recs.map((r) => (r.id === a.id ? { ...r, title: a.title } : r));
      return null;
    });
    b.answer("update_recording_notes", null).answer("save_recording_notes_file", null);
    b.answer("get_current_recording_id", null);
  });

  for (const size of SIZES) {
    it(`${size.width}×${size.height}: long titles are cut in the list and the sidebar and bounded in the detail view`, async () => {
      const { page } = await h.openWindow("dashboard", STORAGE, size);
      await recordingsTab(page, size);
      await page.locator('.row[data-id="rec_long"]').waitFor();
      assert.deepEqual(await sidewaysScroll(page), [], "list view");
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>(".vlist .row")].map((row) => {
          const r = row.getBoundingClientRect();
          const time = row.querySelector(".row-time")!.getBoundingClientRect();
          const star = row.querySelector(".row-star")!.getBoundingClientRect();
          const title = row.querySelector<HTMLElement>(".row-title")!;
          return { id: row.dataset.id, time: time.left >= r.left && time.right <= star.left && time.width > 20, star: star.right <= r.right + 0.5, cut: title.scrollWidth > title.clientWidth, height: r.height };
        }),
      );
      for (const r of rows.filter((r) => r.id !== "rec_rtl")) assert.deepEqual(r, { ...r, time: true, star: true, cut: true }, r.id);
      for (const r of rows) assert.ok(r.height <= 52, `${r.id} is ${r.height} px high`);
      await showSidebar(page, size);
      const favs = await page.evaluate(() => {
        const bar = document.querySelector(".sidebar")!.getBoundingClientRect();
        return [...document.querySelectorAll<HTMLElement>(".sidebar-favorite")].map((f) => ({ inside: f.getBoundingClientRect().right <= bar.right + 0.5, height: f.getBoundingClientRect().height }));
      });
      assert.equal(favs.length, 3);
      for (const f of favs) assert.ok(f.inside && f.height < 40, JSON.stringify(f));
      if (size.width < 768) await page.getByRole("button", { name: "Toggle sidebar" }).click();

      for (const id of ["rec_long", "rec_words"]) {
        const back = page.locator(".titlebar-btn[aria-label=Back]");
        if (await back.isEnabled()) await back.click();
        await page.locator(`.row[data-id="${id}"] .row-open`).click();
        await page.locator(`.recording-detail[data-id="${id}"]`).waitFor();
        const heading = await page.locator(".detail-title").boundingBox();
        assert.ok(heading!.height < 4 * 34, `${id}: the heading is ${heading!.height} px high`);
        assert.deepEqual(await sidewaysScroll(page), [], `${id}: detail view`);
      }
    });

    it(`${size.width}×${size.height}: the notes stay in view and editable with the panel open`, async () => {
      const { page } = await h.openWindow("dashboard", STORAGE, size);
      await recordingsTab(page, size);
      await page.locator('.row[data-id="rec_words"] .row-open').click();
      await page.locator('.recording-detail[data-id="rec_words"]').waitFor();
      await until(async () => (await page.locator(".notes").inputValue()).startsWith("line 1"), 5000, "notes loaded");
      for (const toggle of ["Transcript", "AI"]) {
        await page.locator(".bottom-bar .toggle", { hasText: toggle }).click();
        await page.locator(".detail-panel").waitFor();
        const panel = (await page.locator(".detail-panel").boundingBox())!;
        const notes = (await page.locator(".notes").boundingBox())!;
        const line = await page.locator(".notes").evaluate((e) => parseFloat(getComputedStyle(e).lineHeight) || 18);
        assert.ok(notes.y + notes.height <= panel.y + 0.5, `${toggle}: the notes end at ${notes.y + notes.height}, the panel starts at ${panel.y}`);
        assert.ok(notes.height >= 3 * line, `${toggle}: ${notes.height} px of notes`);
        assert.ok((await page.locator(".detail-panel .panel-body").boundingBox())!.height >= 80, `${toggle}: the panel's body`);
        // The last line, typed at the end, is in view inside the notes.
        await page.locator(".notes").focus();
        await page.keyboard.press("Control+End");
        await page.keyboard.type(`\nend ${toggle}`);
        const caretShown = await page.locator(".notes").evaluate((e: HTMLTextAreaElement) => e.scrollTop + e.clientHeight >= e.scrollHeight - 2);
        assert.ok(caretShown, `${toggle}: the end of the notes is scrolled into view`);
        assert.match(await page.locator(".notes").inputValue(), new RegExp(`end ${toggle}$`));
        await page.locator(".bottom-bar .toggle", { hasText: toggle }).click();
      }
    });
  }

  // The dashboard as it is placed beside the bar on 1024×600 and 1280×720 screens.
  for (const size of [{ width: 900, height: 472 }, { width: 900, height: 592 }]) {
    it(`${size.width}×${size.height}: the line being typed in the notes stays above the player bar`, async () => {
      for (const view of ["playback", "playback with the transcript", "live"]) {
        if (view === "live") h.bridge!.answer("get_current_recording_id", "rec_rtl");
        const { page } = await h.openWindow("dashboard", STORAGE, size);
        if (view !== "live") {
          await page.locator('[data-tab="recordings"]').click();
          await page.locator('.row[data-id="rec_rtl"] .row-open').click();
        }
        await page.locator(`.recording-detail[data-id="rec_rtl"][data-mode="${view === "live" ? "live" : "playback"}"]`).waitFor();
        if (view === "playback with the transcript") await page.locator(".bottom-bar .toggle", { hasText: "Transcript" }).click();
        await page.locator(".notes").focus();
        const hidden: string[] = [];
        const check = async (what: string) => {
          const c = await caretLine(page);
          if (c.top < c.viewTop - 0.5 || c.bottom > Math.min(c.barTop, c.window) + 0.5) hidden.push(`${what}: ${c.top}-${c.bottom}, bar at ${c.barTop}`);
        };
        // More lines than the notes show at either size, typed one after the other.
        for (let i = 1; i <= 40; i++) {
          await page.keyboard.type(`${i === 1 ? "" : "\n"}line ${i}`);
          await check(`line ${i}`);
        }
        await page.keyboard.press("Control+Home");
        await check("back at the first line");
        assert.deepEqual(hidden, [], `${view}: the caret's line is hidden`);
        assert.deepEqual(await sidewaysScroll(page), [], `${view}: sideways`);
        await h.closeWindows();
      }
    });
  }

  for (const size of [{ width: 900, height: 472 }, { width: 900, height: 650 }, { width: 700, height: 500 }]) {
    it(`${size.width}×${size.height}: a toast in the recording view leaves the player bar clear`, async () => {
      h.bridge!.fail("audio_open", "The folder of this recording is not there any more: /home/user/.local/share/ostrel/recordings/rec_rtl");
      const { page } = await h.openWindow("dashboard", STORAGE, size);
      await recordingsTab(page, size);
      await page.locator('.row[data-id="rec_rtl"] .row-open').click();
      await page.getByRole("button", { name: "Show in Folder" }).click();
      const toast = (await page.locator(".toast").boundingBox())!;
      const bar = (await page.locator(".bottom-bar").boundingBox())!;
      const apart = toast.y + toast.height <= bar.y || toast.x >= bar.x + bar.width || toast.x + toast.width <= bar.x;
      assert.ok(apart, `the toast ${JSON.stringify(toast)} covers the bar ${JSON.stringify(bar)}`);
      assert.ok(toast.x >= 0 && toast.y + toast.height <= size.height, "the toast is inside the window");
    });
  }

  it("900×472: a row the keys move to is shown whole, with its ring and, first in its group, the group's header", async () => {
    const now = Date.now();
    recs = Array.from({ length: 30 }, (_, i) => ({ ...REC, id: `r${i}`, title: `Meeting ${i}`, created_at: new Date(now - i * 1000).toISOString() }));
    const { page } = await h.openWindow("dashboard", STORAGE, { width: 900, height: 472 });
    await recordingsTab(page, { width: 900 });
    await page.locator('.row[data-id="r0"] .row-open').focus();
    const shown = async () => {
      const m = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const st = getComputedStyle(el);
        return { view: document.querySelector(".list-scroller")!.getBoundingClientRect().toJSON() as DOMRect, row: el.closest(".row")?.getAttribute("data-id"),
          focused: el.getBoundingClientRect().toJSON() as DOMRect, ring: parseFloat(st.outlineWidth) + parseFloat(st.outlineOffset),
          header: (document.querySelector('.group[data-group="Today"]')?.getBoundingClientRect().toJSON() as DOMRect | undefined) ?? null };
      });
      const inside = (r: DOMRect | null, ring = 0) => !!r && r.top - ring >= m.view.top - 0.5 && r.bottom + ring <= m.view.bottom + 0.5;
      return { row: m.row, ring: inside(m.focused, m.ring), header: inside(m.header) };
    };
    for (let i = 0; i < 15; i++) await page.keyboard.press("ArrowDown");
    assert.deepEqual({ ...(await shown()), header: true }, { row: "r15", ring: true, header: true }, "down the list");
    // A row not drawn yet takes the focus once the rows there are drawn.
    const at = async (id: string) => {
      await until(async () => (await shown()).row === id, 5000, `the focus on ${id}`);
      return shown();
    };
    await page.keyboard.press("Home");
    assert.deepEqual(await at("r0"), { row: "r0", ring: true, header: true }, "Home");
    await page.keyboard.press("End");
    assert.deepEqual({ ...(await at("r29")), header: true }, { row: "r29", ring: true, header: true }, "End");
    await page.keyboard.press("Home");
    assert.deepEqual(await at("r0"), { row: "r0", ring: true, header: true }, "Home from the end");
  });

  it("a favourite renamed in the detail view takes its new title in the sidebar", async () => {
    const { page } = await h.openWindow("dashboard", STORAGE, SIZES[0]);
    await page.locator('[data-tab="recordings"]').click();
    await page.locator('.row[data-id="rec_rtl"] .row-open').click();
    await page.locator('.recording-detail[data-id="rec_rtl"]').waitFor();
    await page.locator(".title-btn").click();
    await page.locator(".title-input").fill("Renamed sync");
    await page.keyboard.press("Enter");
    await page.locator('.sidebar-favorite[data-id="rec_rtl"]', { hasText: "Renamed sync" }).waitFor();
  });

  it("right-to-left titles, notes and transcript lines run from the right", async () => {
    const { page } = await h.openWindow("dashboard", STORAGE, SIZES[0]);
    await page.locator('[data-tab="recordings"]').click();
    await page.locator('.row[data-id="rec_rtl"]').waitFor();
    const rtl = (sel: string) => page.locator(sel).first().evaluate((e) => e.matches(":dir(rtl)"));
    assert.equal(await rtl('.row[data-id="rec_rtl"] .row-title'), true, "row title");
    assert.equal(await rtl('.row[data-id="rec_words"] .row-title'), false, "an English title stays left to right");
    assert.equal(await rtl('.sidebar-favorite[data-id="rec_rtl"] .fav-title'), true, "sidebar");
    // A row's "Me · …" line runs from the same side as its title.
    const rows = await page.locator(".vlist .row").evaluateAll((els) =>
      els.map((row) => {
        const range = document.createRange();
        const text = [".row-title", ".row-sub"].map((sel) => (range.selectNodeContents(row.querySelector(sel)!), range.getBoundingClientRect().toJSON() as DOMRect));
        return { id: (row as HTMLElement).dataset.id, main: row.querySelector(".row-main")!.getBoundingClientRect().toJSON() as DOMRect, text };
      }),
    );
    const side = (t: DOMRect, main: DOMRect) => (Math.abs(t.left - main.left) < 2 ? "left" : Math.abs(t.right - main.right) < 2 ? "right" : `${t.left}-${t.right} in ${main.left}-${main.right}`);
    for (const r of rows.filter((r) => r.id !== "rec_long")) {
      const want = r.id === "rec_rtl" ? "right" : "left";
      assert.deepEqual({ id: r.id, title: side(r.text[0], r.main), sub: side(r.text[1], r.main) }, { id: r.id, title: want, sub: want }, r.id);
    }
    await page.locator('.row[data-id="rec_rtl"] .row-open').click();
    await page.locator('.recording-detail[data-id="rec_rtl"]').waitFor();
    assert.equal(await rtl(".title-text"), true, "heading");
    await page.locator(".notes").fill("שלום, אלה ההערות");
    assert.equal(await rtl(".notes"), true, "notes");
    await page.getByRole("button", { name: /Transcript/ }).click();
    await page.locator(".bubble").first().waitFor();
    const bubbles = await page.locator(".bubble > span[dir=auto]").evaluateAll((els) => els.map((e) => e.matches(":dir(rtl)")));
    assert.deepEqual(bubbles, [true, true], "transcript lines");

    // The live-transcript and notes windows.
    h.bridge!.answer("list_installed_models", ["ggml-base.en.bin"]).answer("is_llm_enabled", false).answer("list_audio_devices", []);
    const live = await h.openWindow("transcript", STORAGE, { width: 900, height: 700 });
    await h.waitReady("transcript");
    await h.emit("transcript", { text: "مرحبا بالجميع", timestamp: 7, source: "mic", is_final: true });
    await h.emit("transcript", { text: "hello all", timestamp: 8, source: "system", is_final: true });
    await live.page.locator(".entry p").nth(1).waitFor();
    assert.deepEqual(await live.page.locator(".entry p").evaluateAll((els) => els.map((e) => e.matches(":dir(rtl)"))), [true, false], "live lines");
    const notes = await h.openWindow("notes", STORAGE, { width: 900, height: 700 });
    await notes.page.locator("textarea.md-editor").fill("# כותרת");
    assert.equal(await notes.page.locator("textarea.md-editor").evaluate((e) => e.matches(":dir(rtl)")), true, "notes window");
  });
});
