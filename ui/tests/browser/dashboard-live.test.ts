// Which recording the dashboard shows live, against scripted native answers: only the one the
// state reports as current, never a row that merely lacks its end (a recording that crashed).
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { openDashboard, REC, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted, until } from "../support/harness";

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

  // "Auto-open notes on recording": the bar asks the open dashboard to show the recording it just
  // started; the view opens live, its transcript shown, as one opened by the start itself.
  it("a running recording selected from another window opens live with its transcript shown", async () => {
    h.bridge!.answer("get_current_recording_id", null);
    const { page } = await openDashboard(h);
    await page.locator('[data-tab="recordings"]').click();
    await page.locator(`.row[data-id="${REC.id}"]`).waitFor();
    h.bridge!.answer("get_current_recording_id", REC.id);
    h.bridge!.emit("select-recording", { id: REC.id });
    const view = page.locator(`.recording-detail[data-id="${REC.id}"][data-mode="live"]`);
    await view.waitFor();
    await until(async () => (await view.getAttribute("class"))!.includes("with-panel"), 5000, "the transcript panel open");
  });

  it("2,000 live lines keep a screenful of bubbles in the page and one time formatter", async () => {
    h.bridge!.answer("get_current_recording_id", "rec_1");
    h.bridge!.answer("get_recording", { ...REC, transcript: "" });
    const { page } = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 650 }, async (p) => {
      await p.addInitScript(() => {
        const w = window as unknown as { __formatters: number; __timeStrings: number };
        w.__formatters = 0;
        w.__timeStrings = 0;
        const Format = Intl.DateTimeFormat;
        Intl.DateTimeFormat = new Proxy(Format, { construct: (t, a) => (w.__formatters++, new t(...a)), apply: (t, _self, a) => (w.__formatters++, t(...a)) });
        const toTime = Date.prototype.toLocaleTimeString;
        Date.prototype.toLocaleTimeString = function (...a: Parameters<Date["toLocaleTimeString"]>) {
          w.__timeStrings++;
          return toTime.apply(this, a);
        };
      });
    });
    const body = page.locator('.recording-detail[data-mode="live"] .transcript-body');
    await body.waitFor();
    const before = await page.evaluate(() => (window as unknown as { __formatters: number }).__formatters);
    const send = (i: number) => h.bridge!.emit("transcript", { text: `line ${i}`, source: i % 2 ? "system" : "mic", is_final: true });
    // The first line once the view listens (after its first render).
    await until(async () => (send(0), (await page.locator(".bubble").count()) > 0), 10000, "the first live line");
    for (let i = 1; i < 2000; i++) send(i);
    // Lines faster than the smooth scroll leave the reader behind; the end is where they scroll to.
    const last = page.locator(".bubble", { hasText: /^System \d{1,2}:\d{2}:\d{2}.*line 1999$/ });
    await until(async () => (await body.evaluate((el) => (el.scrollTop = el.scrollHeight)), await last.isVisible()), 10000, "the newest line");
    const seen = await page.evaluate(() => {
      const w = window as unknown as { __formatters: number; __timeStrings: number };
      const el = document.querySelector(".transcript-body")!;
      // Text nodes of the bubbles that hold more than a word: WebKit keeps what it worked out to
      // lay out each long text node for the page's life, so a line is drawn as a node a word.
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const phrases: string[] = [];
      for (let n = walk.nextNode(); n; n = walk.nextNode()) if (/\S\s+\S/.test(n.nodeValue!)) phrases.push(n.nodeValue!);
      return { bubbles: el.querySelectorAll(".bubble").length, height: el.clientHeight, formatters: w.__formatters, timeStrings: w.__timeStrings, phrases };
    });
    assert.deepEqual(seen.phrases.slice(0, 3), [], "text nodes of more than a word");
    // The 288 px panel shows about seven bubbles; a few more are kept laid out above and below.
    assert.ok(seen.bubbles >= 5 && seen.bubbles <= 20, `${seen.bubbles} bubbles in the page for a ${seen.height} px panel`);
    assert.ok(seen.formatters - before <= 1, `${seen.formatters - before} time formatters made`);
    assert.equal(seen.timeStrings, 0);
    // At the end the view follows the next line by itself.
    send(2000);
    await page.locator(".bubble", { hasText: /line 2000$/ }).waitFor();
    assert.ok(await page.locator(".bubble", { hasText: /line 2000$/ }).isVisible());
    // The newest 1,500 stay: the top of the list is line 501, with its time.
    await body.evaluate((el) => (el.scrollTop = 0));
    const first = page.locator(".bubble").first();
    await first.filter({ hasText: /^System \d{1,2}:\d{2}:\d{2}.*line 501$/ }).waitFor();
    assert.equal(await page.locator(".bubble", { hasText: /line 500$/ }).count(), 0);
    assert.ok((await page.locator(".bubble").count()) <= 20);
    await h.closeWindows();
  });

  it("a line heard while the view reads the stored transcript stays, after the stored lines", async () => {
    h.bridge!.answer("get_current_recording_id", "rec_1");
    h.bridge!.answer("get_recording", { ...REC, transcript: "" });
    let release!: () => void;
    const stored = new Promise<string>((r) => (release = () => r("[Mic] we agreed on the plan")));
    h.bridge!.answer("load_recording_transcript_file", () => stored);
    const { page } = await openDashboard(h);
    await page.locator('.recording-detail[data-mode="live"] .transcript-body').waitFor();
    let n = 0;
    await until(async () => (h.bridge!.emit("transcript", { text: `heard ${n++}`, source: "mic", is_final: false }), (await page.locator(".bubble").count()) > 0), 10000, "a live line");
    const heard = await page.locator(".bubble > span[dir]").allTextContents();
    release();
    await page.locator(".bubble", { hasText: "we agreed on the plan" }).waitFor();
    await page.waitForTimeout(300);
    assert.deepEqual(await page.locator(".bubble > span[dir]").allTextContents(), ["we agreed on the plan", ...heard]);
    await h.closeWindows();
  });

  it("a reader who scrolls up as a line comes stays where they scrolled to", async () => {
    h.bridge!.answer("get_current_recording_id", "rec_1");
    h.bridge!.answer("get_recording", { ...REC, transcript: "" });
    const { page } = await openDashboard(h);
    const body = page.locator('.recording-detail[data-mode="live"] .transcript-body');
    await body.waitFor();
    const send = (i: number) => h.bridge!.emit("transcript", { text: `line ${i}`, source: "mic", is_final: true });
    await until(async () => (send(0), (await page.locator(".bubble").count()) > 0), 10000, "the first live line");
    for (let i = 1; i < 40; i++) send(i);
    // The reader at the end, following the lines.
    await until(
      async () =>
        (await body.evaluate((el) => ((el.scrollTop = el.scrollHeight), true))) &&
        (await page.locator(".bubble", { hasText: /line 39$/ }).isVisible()) &&
        (await page.getByRole("button", { name: "↓ Latest" }).count()) === 0,
      10000,
      "the view following at line 39",
    ).catch(async (e: Error) => {
      const seen = await body.evaluate((el) => ({ d: el.scrollHeight - el.scrollTop - el.clientHeight, texts: [...el.querySelectorAll(".bubble")].map((b) => b.textContent) }));
      throw new Error(`${e.message}: ${JSON.stringify(seen)} latest=${await page.getByRole("button", { name: "↓ Latest" }).count()}`);
    });
    // The scroll up lands as the next line is drawn, before the view's follow of it is due.
    await body.evaluate((el) => {
      new MutationObserver((_, o) => {
        if (!el.textContent?.includes("line 40")) return;
        o.disconnect();
        el.scrollTop = 0;
        el.setAttribute("data-scrolled-up", "");
      }).observe(el, { childList: true, subtree: true, characterData: true });
    });
    send(40);
    await page.locator(".transcript-body[data-scrolled-up]").waitFor();
    await page.waitForTimeout(500);
    assert.equal(await body.evaluate((el) => el.scrollTop), 0);
    await page.getByRole("button", { name: "↓ Latest" }).waitFor();
    await h.closeWindows();
  });

  it("the live status pill's dot pulses with its clock, without an animation", async () => {
    h.bridge!.answer("get_current_recording_id", "rec_1");
    const { page } = await openDashboard(h);
    const dot = page.locator(".status-pill.recording .dot");
    await dot.waitFor();
    assert.equal(await dot.evaluate((el) => el.getAnimations().length), 0);
    const seen = new Set<string>();
    for (let i = 0; i < 30 && seen.size < 2; i++) {
      seen.add(await page.locator(".status-pill").evaluate((el) => `${el.textContent} ${getComputedStyle(el.querySelector(".dot")!).opacity}`));
      await page.waitForTimeout(100);
    }
    const dims = [...seen].map((s) => s.split(" ").pop());
    assert.equal(new Set(dims).size, 2, `the dot over a second or more: ${[...seen].join("; ")}`);
    await h.closeWindows();
  });

  it("the meter's bars stand at the heights the levels give, and show the latest again after a hover", async () => {
    h.bridge!.answer("get_current_recording_id", "rec_1");
    const { page } = await openDashboard(h);
    const meter = page.locator(".pause-meter");
    await meter.locator(".meter-bars").waitFor();
    // Each bar's drawn height as a share of the 16 px meter.
    const shares = () =>
      meter.locator(".meter-bars i").evaluateAll((els) => els.map((e) => Math.round((e.getBoundingClientRect().height / 16) * 100)));
    const shows = async (levels: { mic: number; speaker: number }, want: number[]) => {
      h.bridge!.emit("audio-levels", { ...levels, elapsedSec: 1 });
      await until(async () => JSON.stringify(await shares()) === JSON.stringify(want), 5000, `${JSON.stringify(levels)} as ${want}`);
    };
    // Microphone x1500 (at least 20 %), both x750 (at least 30 %), system audio x1500 (at least 15 %).
    for (const [levels, want] of [
      [{ mic: 0.02, speaker: 0.04 }, [30, 45, 60]],
      [{ mic: 0, speaker: 0 }, [20, 30, 15]],
      [{ mic: 0.5, speaker: 0.2 }, [100, 100, 100]],
      [{ mic: 0.04, speaker: 0.004 }, [60, 33, 15]],
    ] as const) await shows(levels, [...want]);
    // Under the pointer the meter gives way to the pause icon; levels meanwhile are shown on leaving.
    await meter.hover();
    await meter.locator(".meter-bars").waitFor({ state: "detached" });
    h.bridge!.emit("audio-levels", { mic: 0.03, speaker: 0.01, elapsedSec: 2 });
    await page.waitForTimeout(200);
    await page.mouse.move(0, 0);
    await meter.locator(".meter-bars").waitFor();
    assert.deepEqual(await shares(), [45, 30, 15]);
    await h.closeWindows();
  });

  it("the current recording is live until its session stops, then played back, its top bar holding its controls whole", async () => {
    h.bridge!.answer("get_current_recording_id", "rec_1");
    const { page } = await openDashboard(h);
    // The top bar has a height of its own (the clock's changes lay out only the bar): what it
    // holds, the status pill and the buttons, lies inside it in either mode.
    const outside = () =>
      page.locator(".detail-topbar").evaluate((bar) => {
        const b = bar.getBoundingClientRect();
        return [...bar.children]
          .filter((c) => { const r = c.getBoundingClientRect(); return r.top < b.top || r.bottom > b.bottom || r.height === 0; })
          .map((c) => c.className);
      });
    await page.locator('.recording-detail[data-id="rec_1"][data-mode="live"] .status-pill').waitFor();
    assert.deepEqual(await outside(), []);
    h.bridge!.answer("get_current_recording_id", null);
    h.bridge!.emit("session-stopped");
    await page.locator('.recording-detail[data-id="rec_1"][data-mode="playback"]').waitFor();
    assert.deepEqual(await outside(), []);
    await h.closeWindows();
  });

  it("a recording whose session stopped while the dashboard asked which one runs stays played back", async () => {
    // The stop's teardown names the recording as current until it ends, a second or more after
    // "session-stopped": a read of the running id made meanwhile must not show it live again.
    h.bridge!.answer("get_current_recording_id", "rec_1");
    const { page } = await openDashboard(h);
    await page.locator('.recording-detail[data-id="rec_1"][data-mode="live"]').waitFor();
    let release: (id: string) => void = () => {};
    const asked = h.bridge!.called("get_current_recording_id").length;
    h.bridge!.answer("get_current_recording_id", () => new Promise<string>((r) => (release = r)));
    h.bridge!.emit("recording-started");
    await until(() => h.bridge!.called("get_current_recording_id").length > asked, 5000, "the running id asked");
    h.bridge!.emit("session-stopped", "rec_1");
    await page.locator('.recording-detail[data-id="rec_1"][data-mode="playback"]').waitFor();
    release("rec_1");
    h.bridge!.answer("get_current_recording_id", null);
    // Before, the late answer read the row again and showed the recording live.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await mode(page, "rec_1"), "playback");
    await h.closeWindows();
  });
});
