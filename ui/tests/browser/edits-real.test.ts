// Edits of a recording where the user makes them, against the bridge program recording through its
// audio engine: a notes save or a rename that reads the row while the native side writes it keeps
// what the native side wrote (the stop's fields, the transcript lines, the star), and the notes
// window and the Recent Recordings player keep a heading the user typed first.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import type { Page } from "playwright-core";
import { type Harness, until } from "../support/harness";
import { Library } from "../support/library";
import { liveHooks, liveSkip, openBar, startFromBar, stopFromBar } from "../support/live";

interface Row {
  title: string;
  notes: string;
  transcript?: string | null;
  duration?: number | null;
  record_end?: string | null;
  audio_path?: string | null;
  is_favorite: boolean;
}

/**
 * Lets the test hold the answers of the page's `get_recording` reads: once `__hold()` is called,
 * each answer that comes back waits (counted in `__held`) until `__release()`.
 */
async function holdRowReads(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as {
      __held: number;
      __gate: Promise<void> | null;
      __open?: () => void;
      __hold: () => void;
      __release: () => void;
    };
    w.__held = 0;
    w.__gate = null;
    w.__hold = () => void (w.__gate = new Promise<void>((r) => (w.__open = r)));
    w.__release = () => {
      w.__gate = null;
      w.__open?.();
    };
    const orig = window.fetch.bind(window);
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const res = await orig(input, init);
      const gate = w.__gate;
      const body = typeof init?.body === "string" ? init.body : "";
      if (gate && String(input) === "/invoke" && JSON.parse(body || "{}").cmd === "get_recording") {
        w.__held++;
        await gate;
      }
      return res;
    };
  });
}

const hold = (page: Page) => page.evaluate(() => (window as unknown as { __hold: () => void }).__hold());
const release = (page: Page) => page.evaluate(() => (window as unknown as { __release: () => void }).__release());
const held = (page: Page) => page.evaluate(() => (window as unknown as { __held: number }).__held);

const VIEW = { width: 900, height: 700 };
const read = (file: string) => (existsSync(file) ? readFileSync(file, "utf8") : null);
const SEEN = { hasSeenOnboarding: "true" };

describe("edits against a real recording", { skip: liveSkip }, () => {
  let h: Harness;
  liveHooks((v) => (h = v.h));
  const row = async (id: string) => (await h.invoke<Row | null>("get_recording", { id }))!;

  // An edit's read of the row is held while the transcript grows and the recording stops; the
  // edit's write then keeps every line and the stop's end time, length and audio path.
  const straddling: { name: string; edit: (page: Page) => Promise<void>; saved: (r: Row) => boolean }[] = [
    {
      name: "a notes save",
      edit: (page) => page.getByPlaceholder("Write notes...").fill("decisions: ship it"),
      saved: (r) => r.notes === "decisions: ship it",
    },
    {
      name: "a rename",
      edit: async (page) => {
        await page.locator("h1.detail-title").click();
        await page.locator("input.title-input").fill("Renamed mid-stop");
        await page.locator("input.title-input").press("Enter");
      },
      saved: (r) => r.title === "Renamed mid-stop",
    },
  ];
  for (const c of straddling)
    it(`${c.name} in the dashboard that straddles the stop keeps the stop's fields and every transcript line`, async () => {
      const bar = await openBar(h);
      const id = await startFromBar(h, bar);
      const storage = { last_app_version: "0.1.38", ...SEEN };
      const { page } = await h.openWindow("dashboard", storage, { width: 900, height: 650 }, holdRowReads);
      await page.locator(`.recording-detail[data-id="${id}"][data-mode="live"]`).waitFor({ timeout: 15000 });
      await until(async () => !!(await row(id)).transcript, 60000, "a first transcript line");
      await hold(page);
      await c.edit(page);
      // An edit that reads the row is held there; one that needs no read has written already.
      await until(async () => (await held(page)) > 0 || c.saved(await row(id)), 10000, "the edit's read or write");
      const before = (await row(id)).transcript!;
      await until(async () => (await row(id)).transcript!.length > before.length, 60000, "a line after the read");
      await h.invoke("stop_recording");
      await until(async () => !!(await row(id)).record_end, 30000, "the stop's fields");
      const stopped = await row(id);
      await release(page);
      await until(async () => c.saved(await row(id)), 10000, "the edit written");
      const after = await row(id);
      const lost = `lines lost:\n${stopped.transcript}\n---\n${after.transcript}`;
      assert.ok(after.transcript!.startsWith(stopped.transcript!), lost);
      assert.equal(after.record_end, stopped.record_end);
      assert.equal(after.duration, stopped.duration);
      assert.equal(after.audio_path, stopped.audio_path);
      assert.ok(after.duration !== null && after.audio_path, JSON.stringify(after));
    });

  // The list reads its rows 200 ms after "session-stopped", before the stop's background task has
  // written the length: the row shows it once the task has.
  it("the Recordings list shows a stopped recording's length once its row is finished", async () => {
    const bar = await openBar(h);
    const id = await startFromBar(h, bar);
    // The dashboard opens on the running recording; the list is one tab away.
    const { page } = await h.openWindow("dashboard", { last_app_version: "0.1.38", ...SEEN }, { width: 900, height: 650 });
    await page.locator(`.recording-detail[data-id="${id}"][data-mode="live"]`).waitFor({ timeout: 15000 });
    await page.locator('[data-tab="recordings"]').click();
    await page.locator(".recording-now .row-title").waitFor({ timeout: 15000 });
    await new Promise((r) => setTimeout(r, 2500));
    await stopFromBar(h, bar, id);
    const stopped = await row(id);
    assert.ok((stopped.duration ?? 0) >= 1, JSON.stringify(stopped));
    const sub = page.locator(`.row[data-id="${id}"] .row-sub`);
    const want = `Me · ${Math.floor(stopped.duration! / 60)} min`;
    await until(async () => {
      const shown = await sub.allTextContents();
      return shown.length > 0 && shown.every((t) => t === want);
    }, 10000, `the row's "${want}"`);
  });

  it("the notes window keeps a heading the user typed first, and leaves out only the heading the program wrote", async () => {
    const bar = await openBar(h);
    const id = await startFromBar(h, bar);
    const lib = await Library.of(h);
    const file = path.join(lib.recordingDir(id), "notes.md");
    const open = async () => {
      const w = await h.openWindow("notes", SEEN, VIEW);
      const editor = w.page.getByRole("textbox", { name: "Notes" });
      await editor.waitFor();
      return { w, editor };
    };
    let { w, editor } = await open();
    // Typed again until saved: the window learns the recording's id just after it opens.
    await until(async () => {
      await editor.fill("# Agenda\n\n- budget");
      await new Promise((r) => setTimeout(r, 200));
      return read(file) === "# Agenda\n\n- budget";
    }, 10000, "notes.md");
    await w.page.close();
    ({ w, editor } = await open());
    await until(async () => (await editor.inputValue()) === "# Agenda\n\n- budget", 10000, "the notes as typed");
    await editor.press("Control+End");
    await editor.pressSequentially("!");
    await until(async () => (await row(id)).notes === "# Agenda\n\n- budget!", 10000, "the row's notes");
    assert.equal(read(file), "# Agenda\n\n- budget!");
    await w.page.close();

    // The heading a save put above the notes (the recording's title) is not shown as notes.
    const { title } = await row(id);
    await h.invoke("save_recording_notes_file", { recordingId: id, content: `# ${title}\n\n# Agenda\n\n- budget` });
    ({ w, editor } = await open());
    const typed = async () => (await editor.inputValue()) === "# Agenda\n\n- budget";
    await until(typed, 10000, "the notes without the program's heading");
  });

  it("the Recent Recordings player shows the user's first heading, and its edits keep a star set meanwhile", async () => {
    const lib = await Library.of(h);
    const now = new Date().toISOString();
    lib.insert([
      { id: "rec_agenda", title: "Weekly sync", created_at: now, duration: 65 },
      { id: "rec_headed", title: "Board call", created_at: now, duration: 65 },
    ]);
    for (const [id, text] of [["rec_agenda", "# Agenda\n\n- budget"], ["rec_headed", "# Board call\n\n- hiring"]]) {
      lib.writeWav(id);
      writeFileSync(path.join(lib.recordingDir(id), "notes.md"), text);
    }
    const { page } = await h.openWindow("recordings", SEEN, VIEW, holdRowReads);
    const notesPane = page.locator('[data-pane="notes"] .pre');
    await page.locator(".rec-row[data-id=rec_headed]").click();
    const shown = () => notesPane.textContent({ timeout: 500 }).catch(() => null);
    await until(async () => (await shown()) === "- hiring", 10000, "the notes without the program's heading");
    await page.locator(".rec-row[data-id=rec_agenda]").click();
    await until(async () => (await shown()) === "# Agenda\n\n- budget", 10000, "the notes with the user's heading");

    // Saving the notes, then renaming, each while the star is switched between the read and the write.
    const notes = "# Agenda\n\n- budget\n- hiring";
    await page.getByTitle("Edit notes").click();
    await page.getByPlaceholder("Add notes for this recording...").fill(notes);
    await hold(page);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await until(async () => (await held(page)) > 0, 10000, "the save's read of the row");
    await h.invoke("toggle_favorite", { id: "rec_agenda" });
    await release(page);
    await until(async () => (await row("rec_agenda")).notes === notes, 10000, "the notes saved");
    assert.equal((await row("rec_agenda")).is_favorite, true);
    // The file is written after the row, by the save's next command.
    const file = path.join(lib.recordingDir("rec_agenda"), "notes.md");
    await until(async () => read(file) === `# Weekly sync\n\n${notes}`, 10000, "the notes file saved");

    const seen = await held(page);
    await hold(page);
    await page.getByRole("button", { name: "Rename", exact: true }).click();
    await page.getByRole("textbox", { name: "Title" }).fill("Weekly sync (moved)");
    await page.getByRole("textbox", { name: "Title" }).press("Enter");
    await until(async () => (await held(page)) > seen, 10000, "the rename's read of the row");
    await h.invoke("toggle_favorite", { id: "rec_agenda" });
    await release(page);
    await until(async () => (await row("rec_agenda")).title === "Weekly sync (moved)", 10000, "the title saved");
    assert.equal((await row("rec_agenda")).is_favorite, false);
  });
});
