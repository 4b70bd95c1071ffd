// Dashboard benchmark over a library of 10,000 recordings with transcripts, served by the real
// bridge program and drawn by Chromium: the time from opening the dashboard to its first list (the
// sidebar's favourites), from choosing Recordings to its first rows, and from a search being sent
// to its hits on screen, each next to the same statement with the same parameters run directly
// in SQLite, as a ratio. Then the list's size in the page and its longest frame while scrolled.
//   cd ui && OSTREL_BRIDGE=<build>/tools/bridge/ostrel-bridge node --import tsx ../bench/ui/dashboard_bench.mts
// The page times itself (performance.now() from the navigation's start, the click's own time
// stamp, the request leaving), so Playwright's polling is not counted.
import { spawnSync } from "node:child_process";
import { Harness, REAL_BRIDGE } from "../../ui/tests/support/harness";
import { Library } from "../../ui/tests/support/library";

const COUNT = 10_000;
const RUNS = 5;
if (!REAL_BRIDGE) {
  console.error("set OSTREL_BRIDGE to the bridge program");
  process.exit(2);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The statements the database runs for the two commands (src/db/database.cpp).
const RANGE_SQL = "SELECT * FROM recordings WHERE created_at >= ? AND created_at <= ? ORDER BY created_at DESC LIMIT ?";
const SEARCH_SQL =
  "SELECT * FROM recordings WHERE +rowid IN (SELECT rowid FROM recordings_trigram WHERE recordings_trigram MATCH ?3) " +
  "AND (title LIKE ?1 OR notes LIKE ?1 OR transcript LIKE ?1) ORDER BY created_at DESC LIMIT ?2";

/** Median milliseconds of a statement run to its last row in one SQLite connection (a warm one, as the program's pool is). */
function sqliteMs(db: string, sql: string, params: unknown[]): number {
  const script = `
import sqlite3, sys, time, json
c = sqlite3.connect(sys.argv[1])
sql, params = json.loads(sys.argv[2]), json.loads(sys.argv[3])
c.execute(sql, params).fetchall()
ts = []
for _ in range(${RUNS * 4}):
    t = time.perf_counter(); c.execute(sql, params).fetchall(); ts.append((time.perf_counter() - t) * 1000)
print(sorted(ts)[len(ts) // 2])`;
  const r = spawnSync("python3", ["-c", script, db, JSON.stringify(sql), JSON.stringify(params)], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(r.stderr);
  return Number(r.stdout.trim());
}

/** A page bound as the database stores it (its own `stored_time` form). */
const stored = (iso: string) => iso.replace(/\.000Z$/, "+00:00").replace(/Z$/, "+00:00");

const h = await Harness.open();
try {
  const lib = new Library(h.dataDir);
  await lib.ready();
  // Spread over the last 60 days, one in fifty mentioning "budget", one in ninety-seven a favourite.
  lib.seedMany(
    COUNT,
    `printf('[Mic] we talked about item %d%s\n[System] and agreed on the next steps for the quarter', i,
            CASE WHEN i % 50 = 0 THEN ' and the budget' ELSE '' END)`,
  );
  const favouritesMs: number[] = [];
  const listMs: number[] = [];
  const searchMs: number[] = [];
  const trips: Record<string, number[]> = { favouritesTrip: [], listTrip: [], searchTrip: [] };
  let calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let rows = 0;
  let longestFrame = 0;
  for (let run = 0; run < RUNS; run++) {
    const { page } = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 650 }, (p) =>
      p.addInitScript(() => {
        const w = window as unknown as { __t: Record<string, number>; __calls: unknown[] };
        w.__t = {};
        w.__calls = [];
        const orig = window.fetch.bind(window);
        window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
          if (String(input) === "/invoke" && typeof init?.body === "string") {
            const b = JSON.parse(init.body);
            w.__calls.push({ cmd: b.cmd, args: b.args });
            if (b.cmd === "list_recordings_by_date_range" && !w.__t.firstAsked) w.__t.firstAsked = performance.now();
            if (b.cmd === "search_recordings") w.__t.searchSent = performance.now();
          }
          const sent = performance.now();
          const answer = orig(input, init);
          if (String(input) === "/invoke" && typeof init?.body === "string") {
            const b = JSON.parse(init.body);
            const key = b.cmd === "search_recordings" ? "searchTrip" : b.args?.limit === 200 ? "listTrip" : b.args?.limit === 100 ? "favouritesTrip" : "";
            if (key) void answer.then(() => (w.__t[key] = performance.now() - sent));
          }
          return answer;
        };
        document.addEventListener("click", (e) => {
          if ((e.target as Element).closest?.('[data-tab="recordings"]')) w.__t.clicked = e.timeStamp;
        }, true);
        new MutationObserver(() => {
          const t = performance.now();
          if (!w.__t.favourites && document.querySelector(".sidebar-favorite")) w.__t.favourites = t;
          if (w.__t.clicked && !w.__t.list && document.querySelector(".content-panel .row")) w.__t.list = t;
          if (w.__t.searchSent && !w.__t.search) {
            const titles = [...document.querySelectorAll(".row-title")].map((e) => e.textContent);
            if (titles.includes("Meeting 50") && !titles.includes("Meeting 1")) w.__t.search = t;
          }
        }).observe(document, { subtree: true, childList: true, characterData: true });
      }),
    );
    const times = () => page.evaluate(() => (window as unknown as { __t: Record<string, number> }).__t);
    await page.waitForFunction(() => (window as unknown as { __t: { favourites?: number } }).__t.favourites);
    await page.locator('[data-tab="recordings"]').click();
    await page.waitForFunction(() => (window as unknown as { __t: { list?: number } }).__t.list);
    // The rows the list holds, and the longest frame while the panel is scrolled to its end.
    rows = await page.locator(".content-panel .row").count();
    await page.mouse.move(500, 300);
    // A string, so the bundler's name helpers stay out of the page.
    await page.evaluate(`(() => {
      window.__frames = [];
      let last = performance.now();
      requestAnimationFrame(function tick(t) {
        window.__frames.push(t - last);
        last = t;
        if (window.__frames.length < 90) requestAnimationFrame(tick);
      });
    })()`);
    for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => (window as unknown as { __frames: number[] }).__frames.length >= 90);
    longestFrame = Math.max(longestFrame, await page.evaluate(() => Math.max(...(window as unknown as { __frames: number[] }).__frames.slice(1))));
    await page.getByPlaceholder("Search recordings...").fill("budget");
    await page.waitForFunction(() => (window as unknown as { __t: { search?: number } }).__t.search);
    const t = await times();
    favouritesMs.push(t.favourites);
    listMs.push(t.list - t.clicked);
    searchMs.push(t.search - t.searchSent);
    for (const k of Object.keys(trips)) trips[k].push(t[k]);
    calls = await page.evaluate(() => (window as unknown as { __calls: { cmd: string; args: Record<string, unknown> }[] }).__calls);
    await h.closeWindows();
  }
  // The same statements with the parameters the last page sent.
  const ranges = calls.filter((c) => c.cmd === "list_recordings_by_date_range");
  const sidebar = ranges.find((c) => c.args.limit === 100)!.args;
  const list = ranges.find((c) => c.args.limit === 200)!.args;
  const search = calls.find((c) => c.cmd === "search_recordings")!.args;
  const sqlSidebar = sqliteMs(lib.dbFile, RANGE_SQL, [stored(String(sidebar.start)), stored(String(sidebar.end)), sidebar.limit]);
  const sqlList = sqliteMs(lib.dbFile, RANGE_SQL, [stored(String(list.start)), stored(String(list.end)), list.limit]);
  const terms = '"bud" AND "dge" AND "get" AND "udg"';
  const sqlSearch = sqliteMs(lib.dbFile, SEARCH_SQL, [`%${search.query}%`, search.limit, terms]);
  const line = (name: string, page: number, trip: number[], sql: number, what: string) =>
    console.log(
      `${name.padEnd(30)} ${page.toFixed(0).padStart(5)} ms in the page (the command's answer after ${median(trip).toFixed(0)} ms), ` +
        `${sql.toFixed(2)} ms in SQLite (${what}): ${(page / sql).toFixed(0)}x, answer ${(median(trip) / sql).toFixed(0)}x`,
    );
  console.log(`recordings: ${COUNT}, median of ${RUNS} openings`);
  line("opening to the first list", median(favouritesMs), trips.favouritesTrip, sqlSidebar, "365 days, limit 100");
  line("Recordings to its first rows", median(listMs), trips.listTrip, sqlList, "720 hours, limit 200");
  line("search sent to its hits", median(searchMs), trips.searchTrip, sqlSearch, `"${search.query}", limit 100, trigram index`);
  console.log(`list: ${rows} rows in the page at most (the range's limit), longest frame while scrolling ${longestFrame.toFixed(0)} ms`);
} finally {
  await h.close();
}
