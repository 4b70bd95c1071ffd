// The dashboard against the real bridge program and dispatcher with a seeded library.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import type { Page } from "playwright-core";
import { Harness, REAL_BRIDGE, until } from "../support/harness";
import { Library } from "../support/library";

const real = { skip: REAL_BRIDGE ? false : "needs the bridge program (OSTREL_BRIDGE)" };

// Local 10:00 on a fixed day; rows are placed around its midnight.
const NOW = new Date(2026, 11, 15, 10, 0, 0);
const at = (days: number, h = 10, m = 0) => new Date(2026, 11, 15 + days, h, m).toISOString();

/** Records every command call of the page: name, arguments and the (real) time it was made. */
async function recordCalls(page: Page) {
  await page.clock.setFixedTime(NOW);
  await page.addInitScript(() => {
    const w = window as unknown as { __calls: { cmd: string; args: unknown; t: number }[]; __inputs: number[] };
    w.__calls = [];
    w.__inputs = [];
    document.addEventListener("input", () => w.__inputs.push(performance.now()), true);
    const orig = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      if (String(input) === "/invoke" && typeof init?.body === "string") {
        const b = JSON.parse(init.body);
        w.__calls.push({ cmd: b.cmd, args: b.args, t: performance.now() });
      }
      return orig(input, init);
    };
  });
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as { __calls: { cmd: string; args: Record<string, unknown>; t: number }[] }).__calls.filter((x) => x.cmd === c), cmd);
/** The times of the page's input events, oldest first. */
const inputs = (page: Page) => page.evaluate(() => (window as unknown as { __inputs: number[] }).__inputs);

/**
 * Checks that each write came at least `quiet` ms after the input before it with no input in
 * between, and the last one after the last input: a change waits for a pause in the typing. How
 * long the test's own typing paused is up to the machine's load, so a pause it took as long as
 * the wait may have had its write.
 */
function afterPauses(writes: { t: number }[], typed: number[], quiet: number) {
  assert.ok(writes.length > 0 && typed.length > 0, "a write and an input");
  const last = typed[typed.length - 1];
  assert.ok(writes[writes.length - 1].t - last >= quiet, `the last write went ${writes[writes.length - 1].t - last} ms after the last input`);
  for (const w of writes) {
    const before = typed.filter((t) => t <= w.t);
    const next = typed.find((t) => t > w.t);
    assert.ok(w.t - before[before.length - 1] >= quiet, `a write went ${w.t - before[before.length - 1]} ms after an input`);
    if (next !== undefined) assert.ok(next - before[before.length - 1] >= quiet, "a write during the typing");
  }
}

describe("dashboard with a seeded library", real, () => {
  let h: Harness;
  let lib: Library;
  let wav = "";
  before(async () => {
    h = await Harness.open();
    lib = new Library(h.dataDir);
    await lib.ready();
    wav = lib.writeWav("rec_audio");
    lib.insert([
      { id: "rec_today", title: "Morning standup", created_at: at(0, 0, 5), duration: 45, transcript: "[Mic] hello\n[System] hi there\nplain" },
      { id: "rec_yesterday", title: "Late review", created_at: at(-1, 23, 59), duration: 600, notes: "agenda: hire two people" },
      { id: "rec_week", title: "Planning", created_at: at(-6) },
      { id: "rec_month", title: "Retro", created_at: at(-8), is_favorite: true, transcript: "[Mic] quarterly numbers" },
      { id: "rec_old", title: "Old budget talk", created_at: at(-45) },
      { id: "rec_audio", title: "Tone", created_at: at(0, 9), duration: 1, audio_path: wav },
      { id: "rec_delete", title: "Throwaway", created_at: at(-2) },
    ]);
  });
  after(async () => h?.close());

  async function openDashboard() {
    const w = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 650 }, recordCalls);
    await w.page.locator('[data-tab="recordings"]').click();
    await w.page.locator(".group").first().waitFor();
    return w;
  }

  it("groups by period and filters by time under a fixed clock; every filter includes today", async () => {
    const { page } = await openDashboard();
    // Group names with their counts; the month groups start closed, their headers still count.
    const groups = () =>
      page.locator(".group").evaluateAll((els) => els.map((e) => [e.getAttribute("data-group"), Number(e.querySelector(".group-count")?.textContent)]));
    assert.deepEqual(await groups(), [["Today", 2], ["Yesterday", 1], ["This Week", 2], ["This Month", 1], ["October 2026", 1]]);
    // The whole library by pages, not a window of the last 30 days.
    const pages = await calls(page, "list_recordings");
    assert.deepEqual(pages[0].args, { limit: 100, offset: 0, summary: true });
    assert.equal((await calls(page, "list_recordings_by_date_range")).length, 0);
    await page.locator('[data-filter="week"]').click();
    assert.deepEqual(await groups(), [["Today", 2], ["Yesterday", 1], ["This Week", 2]]);
    await page.locator('[data-filter="month"]').click();
    assert.deepEqual(await groups(), [["Today", 2], ["Yesterday", 1], ["This Week", 2], ["This Month", 1]]);
    // Rows past yesterday carry their date, today's and yesterday's the time only.
    assert.equal(await page.locator('[data-id="rec_week"] .row-time').textContent(), "Dec 9, 10:00 AM");
    assert.equal(await page.locator('[data-id="rec_yesterday"] .row-time').textContent(), "11:59 PM");
    await page.locator('[data-group="This Month"] .group-header').click();
    assert.equal(await page.locator('[data-id="rec_month"] .row-time').textContent(), "Dec 7, 10:00 AM");
    await page.locator('[data-filter="today"]').click();
    assert.deepEqual((await page.locator(".row .row-title").allTextContents()).sort(), ["Morning standup", "Tone"]);
    assert.match(await page.locator('[data-id="rec_today"] .row-sub').textContent() ?? "", /Me · 0 min/);
    await h.closeWindows();
  });

  it("the lists receive rows without transcripts or notes, draw what whole rows draw, and open the whole row", async () => {
    // The answers of the three list commands, as the page receives them.
    const answers: { cmd: string; text: string }[] = [];
    const w = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 1000 }, async (p) => {
      await recordCalls(p);
      p.on("response", async (r) => {
        const cmd = r.url().endsWith("/invoke") ? (JSON.parse(r.request().postData() ?? "{}") as { cmd?: string }).cmd : "";
        if (cmd === "list_recordings" || cmd === "get_favorite_recordings" || cmd === "search_recordings") answers.push({ cmd, text: await r.text() });
      });
    });
    const { page } = w;
    const drawn = () =>
      page.locator(".content-panel .row").evaluateAll((els) =>
        els.map((e) => [e.getAttribute("data-id"), e.querySelector(".row-title")?.textContent, e.querySelector(".row-sub")?.textContent, e.querySelector(".row-time")?.textContent]),
      );
    // Opens every closed group (the open ones stay open from tab to tab).
    const openAll = async () => {
      await page.locator(".group").first().waitFor();
      await page.locator(".group").evaluateAll((els) =>
        els.filter((e) => e.textContent?.includes("▸")).forEach((e) => (e.querySelector(".group-header") as HTMLElement).click()),
      );
    };
    const shows = async (ids: string[]) => {
      await until(async () => {
        await openAll();
        return JSON.stringify((await drawn()).map(([id]) => id)) === JSON.stringify(ids);
      }, 10_000, `the rows ${ids.join(", ")}`);
    };
    // Recordings: every group open, the rows in the order and with the texts of the whole rows.
    const whole = await h.invoke<{ id: string; title: string; is_favorite: boolean; transcript: string | null; notes: string }[]>("list_recordings", {
      limit: 100,
      offset: 0,
    });
    assert.ok(whole.some((r) => r.transcript) && whole.some((r) => r.notes), "the whole rows carry transcripts and notes");
    await page.locator('[data-tab="recordings"]').click();
    await shows(whole.map((r) => r.id));
    const rows = await drawn();
    assert.deepEqual(rows.map(([id, title]) => [id, title]), whole.map((r) => [r.id, (r.is_favorite ? "★" : "") + r.title]));
    assert.deepEqual(rows.find(([id]) => id === "rec_yesterday")!.slice(2), ["Me · 10 min", "11:59 PM"]);
    // Favorites, and a search that only a transcript matches.
    await page.locator('[data-tab="favorites"]').click();
    await page.locator(".favorites-heading").waitFor();
    await shows(["rec_month"]);
    await page.locator('[data-tab="recordings"]').click();
    await page.getByPlaceholder("Search recordings...").fill("quarterly");
    await until(async () => answers.some((a) => a.cmd === "search_recordings"), 10_000, "the search's answer");
    await shows(["rec_month"]);
    await until(async () => answers.filter((a) => a.cmd === "get_favorite_recordings").length >= 2, 10_000, "the sidebar's and the tab's favourites");
    for (const cmd of ["list_recordings", "get_favorite_recordings", "search_recordings"]) assert.ok(answers.some((a) => a.cmd === cmd), cmd);
    for (const { cmd, text } of answers) {
      const value = (JSON.parse(text) as { value: Record<string, unknown>[] }).value;
      assert.ok(value.length > 0, cmd);
      for (const r of value) assert.ok(!("transcript" in r) && !("notes" in r), `${cmd} answered ${JSON.stringify(r)}`);
      for (const words of ["hello", "quarterly", "agenda"]) assert.ok(!text.includes(words), `${cmd} carried "${words}"`);
    }
    // A recording opened from a list or the sidebar shows its stored notes and transcript.
    await page.getByPlaceholder("Search recordings...").fill("");
    await page.locator('.row[data-id="rec_yesterday"]').click();
    await page.locator('.recording-detail[data-id="rec_yesterday"]').waitFor();
    const notes = page.getByPlaceholder("Write notes...");
    await until(async () => (await notes.inputValue()) === "agenda: hire two people", 10_000, "the stored notes");
    await page.locator('.sidebar-favorite[data-id="rec_month"]').click();
    await page.locator('.recording-detail[data-id="rec_month"]').waitFor();
    await page.getByRole("button", { name: /Transcript/ }).click();
    await page.locator(".bubble", { hasText: "quarterly numbers" }).waitFor();
    await h.closeWindows();
  });

  it("a list tab asks for its rows once as it opens, and for none while a search shows instead", async () => {
    const { page } = await openDashboard();
    const count = async (cmd: string) => (await calls(page, cmd)).length;
    // Long enough for a second request, if one were made, to have gone out.
    const settle = () => page.waitForTimeout(400);
    await settle();
    assert.equal(await count("list_recordings"), 1);
    const favourites = await count("get_favorite_recordings");
    await page.locator('[data-tab="favorites"]').click();
    await page.locator(".favorites-heading").waitFor();
    await page.locator('.group[data-group="This Month"]').waitFor();
    await settle();
    assert.equal(await count("get_favorite_recordings"), favourites + 1);
    // Back to Recordings reads it again; choosing it while it shows reads nothing.
    await page.locator('[data-tab="recordings"]').click();
    await page.locator('.row[data-id="rec_today"]').waitFor();
    await page.locator('[data-tab="recordings"]').click();
    await settle();
    assert.equal(await count("list_recordings"), 2);
    // From an open recording the tab's list is read again, once.
    await page.locator('.row[data-id="rec_today"]').click();
    await page.locator('.recording-detail[data-id="rec_today"]').waitFor();
    await page.locator('[data-tab="recordings"]').click();
    await page.locator('.row[data-id="rec_today"]').waitFor();
    await settle();
    assert.equal(await count("list_recordings"), 3);
    // With a search shown, choosing Favorites reads no tab list: the view searches again instead.
    await page.getByPlaceholder("Search recordings...").fill("budget");
    await page.locator('[data-group="October 2026"]').waitFor();
    await page.locator('[data-group="Today"]').waitFor({ state: "detached" });
    const lists = [await count("list_recordings"), await count("get_favorite_recordings")];
    const searches = await count("search_recordings");
    await page.locator('[data-tab="favorites"]').click();
    await page.locator(".favorites-heading").waitFor();
    await until(async () => (await count("search_recordings")) === searches + 1, 10_000, "the search again");
    await settle();
    assert.deepEqual([await count("list_recordings"), await count("get_favorite_recordings")], lists);
    await h.closeWindows();
  });

  it("a search typed on the Home tab shows its results", async () => {
    const w = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 650 }, recordCalls);
    const { page } = w;
    await page.getByText("Coming Soon").waitFor();
    await page.getByPlaceholder("Search recordings...").fill("budget");
    await page.locator('[data-group="Today"]').waitFor({ state: "detached" }).catch(() => {});
    await page.locator('[data-group="October 2026"]').waitFor();
    assert.equal(await page.getByText("Coming Soon").count(), 0);
    assert.deepEqual((await calls(page, "search_recordings")).map((c) => c.args.query), ["budget"]);
    await page.getByPlaceholder("Search recordings...").fill("");
    await page.getByText("Coming Soon").waitFor();
    await h.closeWindows();
  });

  it("searches 300 ms after the last keystroke and groups old hits by month", async () => {
    const { page } = await openDashboard();
    const field = page.getByPlaceholder("Search recordings...");
    await field.pressSequentially("budget", { delay: 40 });
    // The whole library is listed too: the search's answer is the one without today's rows.
    await page.locator('[data-group="Today"]').waitFor({ state: "detached" });
    await page.locator('[data-group="October 2026"]').waitFor();
    await until(async () => (await calls(page, "search_recordings")).some((c) => c.args.query === "budget"), 10_000, "the search");
    const searches = await calls(page, "search_recordings");
    assert.deepEqual(searches.at(-1)!.args, { query: "budget", limit: 100, offset: 0, summary: true });
    afterPauses(searches, await inputs(page), 280);
    // Month groups start closed; a click on the header opens one.
    assert.equal(await page.locator(".row").count(), 0);
    await page.locator('[data-group="October 2026"] .group-header').click();
    assert.deepEqual(await page.locator(".row .row-title").allTextContents(), ["Old budget talk"]);
    await field.fill("");
    await page.locator('[data-group="Today"]').waitFor();
    await h.closeWindows();
  });

  it("a favourite toggled in the list reaches the sidebar; delete removes the row and moves the folder to the trash", async () => {
    const wavOfDeleted = lib.writeWav("rec_delete");
    const { page } = await openDashboard();
    await page.locator('.row[data-id="rec_week"]').hover();
    await page.locator('[data-id="rec_week"] .row-star').click();
    await page.locator('.sidebar-favorite[data-id="rec_week"]').waitFor();
    assert.equal(lib.sql("SELECT is_favorite FROM recordings WHERE id='rec_week'"), "1");
    await page.locator('[data-id="rec_delete"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: /Delete Recording/ }).click();
    await page.locator('.row[data-id="rec_delete"]').waitFor({ state: "detached" });
    assert.equal(lib.sql("SELECT count(*) FROM recordings WHERE id='rec_delete'"), "0");
    // Recoverable from the desktop trash (the bridge's XDG_DATA_HOME), gone from the library's folder.
    await until(() => !existsSync(wavOfDeleted), 10_000, "folder moved");
    const trash = path.join(h.dataDir, "Trash");
    assert.ok(existsSync(path.join(trash, "files", "rec_delete", "mixed_audio.wav")));
    assert.match(readFileSync(path.join(trash, "info", "rec_delete.trashinfo"), "utf8"), /^\[Trash Info\]\nPath=.*rec_delete\nDeletionDate=/);
    await h.closeWindows();
  });

  it("saves notes a second after the last change, and at once when the view leaves the recording", async () => {
    const { page } = await openDashboard();
    await page.locator('.row[data-id="rec_week"]').click();
    const notes = page.getByPlaceholder("Write notes...");
    await notes.fill("first draft");
    await page.waitForTimeout(500);
    await notes.fill("final **notes**");
    await page.getByText("Saving...").waitFor();
    await page.getByText("Saving...").waitFor({ state: "detached", timeout: 10_000 });
    // A write of the last text, a second after the last change, to the notes alone (and of the
    // draft only if the typing paused for a second).
    const writes = await calls(page, "update_recording_notes");
    assert.deepEqual(writes.at(-1)!.args, { id: "rec_week", notes: "final **notes**" });
    const typed = await inputs(page);
    if (typed.length === 2 && typed[1] - typed[0] < 950) assert.equal(writes.length, 1);
    assert.deepEqual(await calls(page, "update_recording"), []);
    afterPauses(writes, typed, 950);
    const file = path.join(lib.recordingDir("rec_week"), "notes.md");
    assert.equal(readFileSync(file, "utf8"), "# Planning\n\nfinal **notes**");
    assert.equal(lib.sql("SELECT notes FROM recordings WHERE id='rec_week'"), "final **notes**");
    await h.closeWindows();

    // Typed within the second before the view leaves the recording: written at once, to that
    // recording only.
    const leaves: [how: string, leave: (page: Page) => Promise<unknown>][] = [
      ["another recording", (page) => page.locator('.sidebar-favorite[data-id="rec_month"]').click()],
      ["Back", (page) => page.getByRole("button", { name: "Back", exact: true }).click()],
      ["another tab", (page) => page.locator('[data-tab="favorites"]').click()],
      ["closing the window", (page) => page.close({ runBeforeUnload: true })],
    ];
    let stored = "final **notes**";
    for (const [how, leave] of leaves) {
      const { page } = await openDashboard();
      await page.locator('.row[data-id="rec_week"]').click();
      const field = page.getByPlaceholder("Write notes...");
      await until(async () => (await field.inputValue()) === stored, 10_000, "the stored notes");
      stored = `left by ${how}`;
      await field.fill(stored);
      await leave(page);
      const saved = () => lib.sql("SELECT notes FROM recordings WHERE id='rec_week'") === stored;
      await until(saved, 10_000, `the notes saved on leaving by ${how}`);
      const written = () => readFileSync(file, "utf8") === `# Planning\n\n${stored}`;
      await until(written, 10_000, `notes.md on leaving by ${how}`);
      await h.closeWindows();
    }
    assert.equal(lib.sql("SELECT notes FROM recordings WHERE id='rec_month'"), "");
    assert.ok(!existsSync(path.join(lib.recordingDir("rec_month"), "notes.md")));
  });

  it("shows the stored transcript and plays the audio through the asset URL", async () => {
    const { page, console: lines } = await openDashboard();
    await page.locator('.row[data-id="rec_today"]').click();
    await page.getByRole("button", { name: /Transcript/ }).click();
    // Each line names its speaker; Mic and System lines sit on opposite sides.
    assert.deepEqual(
      await page.locator(".bubble").evaluateAll((els) =>
        els.map((e) => [e.getAttribute("data-source"), e.querySelector(".speaker")?.textContent ?? null, e.lastChild?.textContent]),
      ),
      [["mic", "Mic", "hello"], ["speaker", "System", "hi there"], ["other", null, "plain"]],
    );
    const [mic, system] = await page.locator(".bubble").evaluateAll((els) =>
      els.slice(0, 2).map((e) => [getComputedStyle(e).backgroundColor, e.getBoundingClientRect().left]),
    );
    assert.notEqual(mic[0], system[0]);
    assert.ok(mic[1] > system[1], "the microphone's line is on the right");
    await page.locator('.sidebar-entry[data-tab="recordings"]').click();
    // The player's media events, to tell on a failure where playback stopped.
    await page.evaluate(() => {
      const w = window as unknown as { __media: string[] };
      w.__media = [];
      for (const n of ["loadstart", "abort", "emptied", "loadedmetadata", "loadeddata", "canplay", "play", "playing", "waiting", "stalled", "pause", "error", "ended"])
        document.addEventListener(n, (e) => {
          const a = e.target as HTMLAudioElement;
          w.__media.push(`${n} ready=${a.readyState} net=${a.networkState} t=${a.currentTime.toFixed(2)}${a.error ? " error=" + a.error.code + " " + a.error.message : ""}`);
        }, true);
    });
    await page.locator('.row[data-id="rec_audio"]').click();
    const audio = page.locator("audio[data-player]");
    await audio.waitFor({ state: "attached" });
    // The real bridge's secret rides in the address's query, which a media element can carry.
    const src = (await audio.getAttribute("src")) ?? "";
    assert.equal(src.split("?")[0], "/asset" + wav.split("/").map(encodeURIComponent).join("/"));
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await until(async () => (await audio.evaluate((a: HTMLAudioElement) => a.currentTime)) > 0.2, 15000, "playback").catch(async (e) => {
      const media = await page.evaluate(() => (window as unknown as { __media: string[] }).__media);
      throw new Error(`${e.message}; the player's events: ${media.join(", ")}; the page's console: ${lines.join(" | ")}`);
    });
    assert.equal(await audio.evaluate((a: HTMLAudioElement) => Math.round(a.duration)), 1);
    await h.closeWindows();
  });

  it("playback starts at the click, while the player still looks for the file", async () => {
    const { page } = await openDashboard();
    await page.locator('.row[data-id="rec_audio"]').click();
    const audio = page.locator("audio[data-player]");
    await audio.waitFor({ state: "attached" });
    await until(async () => (await audio.evaluate((a: HTMLAudioElement) => a.readyState)) >= 1, 10000, "the metadata");
    // From here on the answers to the file's look-ups wait until released.
    await page.evaluate(() => {
      const w = window as unknown as { __held: number; __release: () => void };
      let open!: () => void;
      const gate = new Promise<void>((r) => (open = r));
      w.__held = 0;
      w.__release = open;
      const orig = window.fetch.bind(window);
      window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
        const body = typeof init?.body === "string" ? init.body : "";
        if (String(input) === "/invoke" && JSON.parse(body || "{}").cmd === "get_recording_audio_path") {
          w.__held++;
          await gate;
        }
        return orig(input, init);
      };
    });
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await until(async () => (await page.evaluate(() => (window as unknown as { __held: number }).__held)) > 0, 5000, "the look-up");
    await until(async () => (await audio.evaluate((a: HTMLAudioElement) => a.currentTime)) > 0.1, 10000, "playback during the look-up");
    await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
    await h.closeWindows();
  });

  it("a recording whose end was never written is played back, in the dashboard and Recent Recordings", async () => {
    const file = lib.writeWav("rec_crashed");
    lib.insert([{ id: "rec_crashed", title: "Crashed call", created_at: at(0, 8), audio_path: file }]);
    lib.sql(`UPDATE recordings SET record_start = '${at(0, 8)}', record_end = NULL WHERE id = 'rec_crashed'`);
    const { page } = await openDashboard();
    assert.equal(await page.locator(".recording-now").count(), 0);
    await page.locator('.row[data-id="rec_crashed"]').click();
    await page.locator('.recording-detail[data-id="rec_crashed"][data-mode="playback"]').waitFor();
    await page.locator("audio[data-player]").waitFor({ state: "attached" });
    await h.closeWindows();
    const recent = await h.openWindow("recordings", { hasSeenOnboarding: "true" }, { width: 900, height: 700 });
    const row = recent.page.locator('.rec-row[data-id="rec_crashed"]');
    await row.waitFor();
    assert.match((await row.textContent()) ?? "", /Crashed call/);
    assert.equal(await row.locator(".badge.live").count(), 0);
    await h.closeWindows();
    lib.sql("DELETE FROM recordings WHERE id = 'rec_crashed'");
  });
});
