import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { Harness, scripted, until } from "../support/harness";

let h: Harness;

const row = (id: string, created: Date, extra: Record<string, unknown> = {}) => ({
  id,
  created_at: created.toISOString(),
  visited_at: created.toISOString(),
  title: `Title ${id}`,
  duration: 65,
  notes: "",
  participants: [],
  tags: [],
  is_favorite: false,
  ...extra,
});

describe("Recent Recordings window", scripted, () => {
  // Inside the suite: where it is skipped (against the real bridge), no browser is started.
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());
  it("pages back month by month until an empty month, and a star toggles and reloads", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    const now = new Date();
    const months = new Map<string, unknown[]>([
      [new Date(now.getFullYear(), now.getMonth(), 1).toISOString(), [row("a", new Date(now.getTime() - 5 * 60000)), row("b", new Date(now.getTime() - 3 * 60000))]],
      [new Date(now.getFullYear(), now.getMonth() - 1, 1).toISOString(), [row("c", new Date(now.getFullYear(), now.getMonth() - 1, 3, 12))]],
    ]);
    b.answer("list_recordings_by_date_range", (a: Record<string, unknown>) => months.get(String(a.start)) ?? [])
      .answer("toggle_favorite", null)
      .answer("get_recording", null)
      .answer("get_recording_audio_path", null)
      .answer("get_recording_transcript", null)
      .answer("load_recording_notes_file", "")
      .answer("load_recording_transcript_file", "");
    const w = await h.openWindow("recordings", { hasSeenOnboarding: "true" }, { width: 900, height: 700 });
    await until(() => b.called("list_recordings_by_date_range").length >= 3, 8000, "three months");
    await new Promise((r) => setTimeout(r, 800));
    const calls = b.called("list_recordings_by_date_range");
    assert.equal(calls.length, 3, "paging stops at the first empty month");
    assert.deepEqual(calls.map((c) => c.args.limit), [50, 50, 50]);
    assert.match(String(calls[0].args.end), /\.999Z$/);
    await w.page.locator(".rec-row[data-id=a]").getByText("5 minutes ago • 1:05").waitFor();
    // The older month's group is collapsed; its header opens it.
    assert.equal(await w.page.locator(".rec-row[data-id=c]").count(), 0);
    await w.page.locator("section[data-group] .group-header").last().click();
    await w.page.locator(".rec-row[data-id=c]").waitFor();
    await w.page.locator(".rec-row[data-id=a]").getByRole("button", { name: "Add to Favorites" }).click();
    await until(() => b.called("toggle_favorite").length === 1, 5000, "favourite");
    assert.equal(await w.page.getByText("No recording selected").count(), 1, "the star does not select the row");
    await until(() => b.called("list_recordings_by_date_range").length >= 4, 5000, "reload");
    assert.equal(b.called("list_recordings_by_date_range")[3].args.start, calls[0].args.start);
    await until(() => h.analytics.named("recording_favorited").length === 1, 5000, "analytics");
    // A recording without an audio file shows the error panel in place of the player.
    await w.page.locator(".rec-row[data-id=b]").click();
    await w.page.locator("[data-error]").getByText("No audio file found for this recording").waitFor();
  });

  it("deletes from the context menu after a confirmation", async () => {
    const b = h.bridge!;
    b.calls.length = 0;
    b.answer("list_recordings_by_date_range", (a: Record<string, unknown>) =>
      new Date(String(a.start)).getMonth() === new Date().getMonth() ? [row("x", new Date())] : [],
    ).answer("delete_recording", null);
    const w = await h.openWindow("recordings", { hasSeenOnboarding: "true" }, { width: 900, height: 700 });
    await w.page.locator(".rec-row[data-id=x]").click({ button: "right" });
    await w.page.getByRole("menuitem", { name: "Delete Recording" }).click();
    await until(() => b.called("delete_recording").length === 1, 5000, "deleted");
    assert.deepEqual(w.dialogs, ["Are you sure you want to delete this recording?"]);
    await until(async () => (await w.page.locator(".rec-row[data-id=x]").count()) === 0, 5000, "removed");
  });
});
