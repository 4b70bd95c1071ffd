// The dashboard's lists over a library of 2,000 recordings, against the real bridge program: every
// tab and filter shows every recording it names, a page at a time as the list scrolls, and only
// the rows in view are in the document.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Page } from "playwright-core";
import { Harness, REAL_BRIDGE, until } from "../support/harness";
import { Library, type SeedRow } from "../support/library";

const real = { skip: REAL_BRIDGE ? false : "needs the bridge program (OSTREL_BRIDGE)" };

// Local 10:00 on a fixed day.
const NOW = new Date(2026, 11, 15, 10, 0, 0);
const MONTH_START = new Date(2026, 10, 15).getTime(); // 30 days before today's midnight
const HOUR = 3_600_000;
const IN_MONTH = 564;
const TOTAL = 2000;

/** 564 recordings since the month filter's start, newest first, then 1,436 older ones 18 h apart. */
function library(): SeedRow[] {
  const rows: SeedRow[] = [];
  const step = (NOW.getTime() - MONTH_START - HOUR) / (IN_MONTH - 1);
  for (let i = 0; i < IN_MONTH; i++) {
    rows.push({ id: `m${String(i).padStart(4, "0")}`, title: `Month call ${i}`, created_at: new Date(NOW.getTime() - i * step).toISOString() });
  }
  for (let i = 0; i < TOTAL - IN_MONTH; i++) {
    rows.push({ id: `o${String(i).padStart(4, "0")}`, title: `Old call ${i}`, created_at: new Date(MONTH_START - (i + 1) * 18 * HOUR).toISOString() });
  }
  // 13 favourites: 8 of this month, 5 older (the oldest more than two years back).
  for (const i of [0, 3, 40, 90, 200, 300, 450, 563]) rows[i].is_favorite = true;
  for (const i of [10, 100, 600, 1000, 1435]) rows[IN_MONTH + i].is_favorite = true;
  return rows;
}

/**
 * Scrolls the list to its end until everything is loaded, opening each closed group it passes,
 * then once more from the top: returns every row id seen on that second pass, the groups' counts
 * and the most rows drawn at once. Each step runs in the page as one call: let the page draw, open
 * the closed groups (and let it draw again when there were any), read what is drawn, scroll on.
 */
async function scrollThrough(page: Page): Promise<{ seen: Set<string>; most: number; counts: Map<string, number> }> {
  const seen = new Set<string>();
  const counts = new Map<string, number>();
  let most = 0;
  const scroller = page.locator(".list-scroller");
  for (const pass of ["load", "read"]) {
    await scroller.evaluate((el) => el.scrollTo(0, 0));
    for (let round = 0; round < 2000; round++) {
      const step = await scroller.evaluate(async (el) => {
        // Until the page has drawn what follows the last scroll. Written out twice, not as a named
        // helper: tsx wraps named functions in a `__name` call that the page does not have.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        // Clicked in the page: a header can leave the document between a lookup and a click.
        let opened = 0;
        document.querySelectorAll(".group").forEach((g) => {
          if (!g.textContent?.includes("▸")) return;
          (g.querySelector(".group-header") as HTMLElement).click();
          opened++;
        });
        if (opened) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const rows = [...el.querySelectorAll(".row")];
        const ids = rows.map((e) => e.getAttribute("data-id")!);
        const groups = [...document.querySelectorAll(".group")].map(
          (e) => [e.getAttribute("data-group"), Number(e.querySelector(".group-count")?.textContent)] as [string, number],
        );
        const end = el.getAttribute("data-complete") === "true" && el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
        if (!end) el.scrollBy(0, el.clientHeight * 0.9);
        return { ids, groups, drawnRows: rows.length, end };
      });
      if (pass === "read") {
        for (const id of step.ids) seen.add(id);
        for (const [g, c] of step.groups) counts.set(g, c);
      }
      most = Math.max(most, step.drawnRows);
      if (step.end) break;
    }
  }
  return { seen, most, counts };
}

const sum = (counts: Map<string, number>) => [...counts.values()].reduce((a, b) => a + b, 0);


describe("dashboard lists over 2,000 recordings", real, () => {
  let h: Harness;
  before(async () => {
    h = await Harness.open();
    const lib = new Library(h.dataDir);
    await lib.ready();
    const rows = library();
    for (let i = 0; i < rows.length; i += 200) lib.insert(rows.slice(i, i + 200));
    assert.equal(lib.sql("SELECT count(*) FROM recordings"), String(TOTAL));
  });
  after(async () => h?.close());

  async function open(tab: "recordings" | "favorites") {
    const w = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 1000 }, (p) => p.clock.setFixedTime(NOW));
    await w.page.locator(`[data-tab="${tab}"]`).click();
    await w.page.locator(".group").first().waitFor();
    return w.page;
  }

  it("This Month shows all 564 of this month, drawn a window of rows at a time", async () => {
    const page = await open("recordings");
    await page.locator('[data-filter="month"]').click();
    const { seen, most, counts } = await scrollThrough(page);
    assert.equal(seen.size, IN_MONTH);
    assert.ok([...seen].every((id) => id.startsWith("m")), "only this month's rows");
    assert.equal(sum(counts), IN_MONTH, JSON.stringify([...counts]));
    assert.ok(most <= 60, `at most a window of rows in the document, not ${most}`);
    // This Week holds today's recordings too.
    await page.locator('[data-filter="week"]').click();
    await page.locator('.row[data-id="m0000"]').waitFor();
    await h.closeWindows();
  });

  it("All scrolls through the whole library, oldest month included", async () => {
    const page = await open("recordings");
    const { seen, most, counts } = await scrollThrough(page);
    assert.equal(sum(counts), TOTAL, JSON.stringify([...counts]));
    assert.equal(seen.size, TOTAL);
    assert.ok(most <= 60, `at most a window of rows in the document, not ${most}`);
    assert.ok(seen.has("o1435"), "the oldest recording is reachable");
    await h.closeWindows();
  });

  it("a search over closed month groups asks for a page once, and more only when asked", async () => {
    const w = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 1000 }, async (p) => {
      await p.clock.setFixedTime(NOW);
      await p.addInitScript(() => {
        const w = window as unknown as { __searches: unknown[] };
        w.__searches = [];
        const orig = window.fetch.bind(window);
        window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
          if (String(input) === "/invoke" && typeof init?.body === "string") {
            const b = JSON.parse(init.body);
            if (b.cmd === "search_recordings") w.__searches.push(b.args);
          }
          return orig(input, init);
        };
      });
    });
    const { page } = w;
    const searches = () =>
      page.evaluate(() => (window as unknown as { __searches: { offset?: number; limit: number }[] }).__searches.map((a) => a.offset ?? 0));
    await page.locator('[data-tab="recordings"]').click();
    await page.getByPlaceholder("Search recordings...").fill("Old call");
    // 1,436 rows, all older than a month: every group they fall in is closed.
    await page.locator(".group").first().waitFor();
    await page.locator(".load-more").waitFor();
    assert.equal(await page.locator(".row").count(), 0, "no row in view");
    await page.waitForTimeout(1500);
    assert.deepEqual(await searches(), [0], "one page while nothing more can be seen");
    await page.locator(".load-more").click();
    await until(async () => (await searches()).length === 2, 10_000, "the next page");
    await page.locator(".load-more").waitFor();
    assert.deepEqual(await searches(), [0, 100]);
    // Opened and scrolled through, the groups show every row, each page asked for once.
    const { counts } = await scrollThrough(page);
    assert.equal(sum(counts), TOTAL - IN_MONTH, JSON.stringify([...counts]));
    const asked = await searches();
    assert.deepEqual(asked, asked.map((_, i) => i * 100));
    await h.closeWindows();
  });

  it("Favorites shows all 13 favourites, however old; the sidebar its five", async () => {
    const page = await open("favorites");
    const { counts } = await scrollThrough(page);
    assert.equal(sum(counts), 13, JSON.stringify([...counts]));
    await until(async () => (await page.locator(".sidebar-favorite").count()) === 5, 10_000, "five in the sidebar");
    // The oldest favourite, more than two years back, is there.
    await page.locator('.row[data-id="o1435"]').waitFor({ state: "attached" });
    await h.closeWindows();
  });
});
