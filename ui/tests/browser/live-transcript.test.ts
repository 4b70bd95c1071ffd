// The live transcript where the user meets it: the bar's transcript.srt across a reload of the
// bar's page in the middle of a real recording (the bridge program with its audio engine on a
// private PulseAudio server, its own transcription service and the tiny speech model), and the
// service's greeting, which is no spoken line in the live views, the row or the file.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { openDashboard, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted, until, type OpenedPage } from "../support/harness";
import { liveHooks, liveSkip, openBar, startFromBar, stopFromBar, untilRecognised } from "../support/live";

const GREETING = "Transcription server connected";
const lines = (text: string | null | undefined) => (text ?? "").split("\n").filter((l) => l !== "");

describe("the live transcript of a real recording", { skip: liveSkip }, () => {
  let h: Harness;
  liveHooks((v) => (h = v.h));

  const file = async (id: string) => lines(await h.invoke<string>("load_recording_transcript_file", { recordingId: id }));
  const row = async (id: string) => lines((await h.invoke<{ transcript?: string | null } | null>("get_recording", { id }))?.transcript);
  const bar = () => openBar(h);
  const start = (w: OpenedPage) => startFromBar(h, w);

  /** Stops from the bar; once the stop has finished the row, the file holds exactly the row's lines. */
  async function stopAndCompare(w: OpenedPage, id: string): Promise<string[]> {
    await stopFromBar(h, w, id);
    let got: string[] = [];
    let want: string[] = [];
    await untilRecognised(async () => (got = await file(id)).join("\n") === (want = await row(id)).join("\n"), "the file and the row alike").catch(
      () => assert.deepEqual(got, want, "transcript.srt against the row"),
    );
    return want;
  }

  it("a bar page loaded again mid-recording takes up the transcript so far, and the file never loses a line", async () => {
    const w = await bar();
    const id = await start(w);
    await untilRecognised(async () => (await file(id)).length >= 2, "two lines before the reload");
    await w.page.reload();
    await w.page.getByText("Recording...").waitFor({ timeout: 10000 });
    // Every read of the file begins with every line of the read before it.
    let seen = await file(id);
    const atReload = seen.length;
    await untilRecognised(async () => {
      const now = await file(id);
      assert.deepEqual(now.slice(0, seen.length), seen, "a line the file held is gone");
      seen = now;
      return now.length >= atReload + 2;
    }, "two lines after the reload");
    const all = await stopAndCompare(w, id);
    assert.ok(all.length >= atReload + 2, `${all.length} lines in all, ${atReload} at the reload`);
  });

  it("the dashboard follows the recording through a pause and a resume, and shows the stored transcript after the stop", async () => {
    const w = await bar();
    const id = await start(w);
    const { page } = await h.openWindow("dashboard", { hasSeenOnboarding: "true", last_app_version: "0.1.38" }, { width: 900, height: 650 });
    const view = page.locator(`.recording-detail[data-id="${id}"]`);
    await view.and(page.locator("[data-mode=live]")).waitFor({ timeout: 15000 });
    // The panel draws only the bubbles in view; it says how many lines it holds.
    const shown = async () => Number(await page.locator(".transcript-body").getAttribute("data-lines", { timeout: 2000 }));
    // Every line the file holds is in the view (which may be a line ahead of the file).
    const following = async (what: string) => {
      let n = 0;
      let f = 0;
      await until(async () => (n = await shown()) >= (f = (await file(id)).length), 20000, what).catch(() =>
        assert.fail(`${what}: ${n} lines in the view, ${f} in transcript.srt`),
      );
    };
    await until(async () => (await file(id)).length >= 2, 60000, "two lines before the pause");
    await following("the view before the pause");
    await page.getByRole("button", { name: "Pause recording" }).click();
    await view.getByText("Paused").waitFor({ timeout: 10000 });
    await page.getByRole("button", { name: "Resume recording" }).click();
    await view.locator(".status-pill").getByText("Recording").waitFor({ timeout: 10000 });
    const atResume = (await file(id)).length;
    await until(async () => (await file(id)).length >= atResume + 2, 60000, "two lines after the resume");
    await following("the view after the resume");

    await page.getByRole("button", { name: "Stop recording" }).click();
    await view.and(page.locator("[data-mode=playback]")).waitFor({ timeout: 30000 });
    await until(async () => !!(await h.invoke<{ record_end?: string | null } | null>("get_recording", { id }))?.record_end, 30000, "stopped");
    let want: string[] = [];
    await until(async () => (await shown()) === (want = await row(id)).length && want.length > atResume + 1, 30000, "the stored transcript").catch(
      async () => assert.fail(`${await shown()} lines in the view, the row's:\n${want.join("\n")}`),
    );
  });

  it("the service's greeting is no spoken line: not in the live-transcript window, the row or the file", async () => {
    // The window listens before the recording's client connects and the service greets it.
    const win = await h.openWindow("transcript", { hasSeenOnboarding: "true" }, { width: 900, height: 700 });
    await win.page.getByText("Waiting for transcription...").waitFor({ timeout: 10000 });
    const w = await bar();
    const id = await start(w);
    const entries = win.page.locator(".entry");
    // The window also shows what comes of the last recording's final audio (up to ten seconds after
    // its stop): this recording's lines are counted in its row.
    await untilRecognised(async () => (await entries.count()) >= 2 && (await row(id)).length >= 2, "two lines, shown and stored");
    assert.equal(await win.page.getByText(GREETING).count(), 0);
    assert.deepEqual(await entries.evaluateAll((els) => [...new Set(els.map((e) => e.getAttribute("data-source")))]), ["mic"]);
    const all = await stopAndCompare(w, id);
    assert.ok(all.length >= 2 && all.every((l) => !l.includes(GREETING)), all.join("\n"));
  });
});

describe("the dashboard's live view and the service's greeting", scripted, () => {
  let h: Harness;
  before(async () => {
    h = await Harness.open();
  });
  after(async () => h?.close());

  it("shows the recognised lines and not the greeting", async () => {
    await resetDashboard(h);
    h.bridge!.answer("get_current_recording_id", "rec_1");
    const { page } = await openDashboard(h);
    await page.locator('.recording-detail[data-id="rec_1"][data-mode="live"]').waitFor();
    // Sent again until shown: the view listens only after its first render.
    const words = page.locator(".bubble").getByText("live words");
    await until(async () => {
      h.bridge!.emit("transcript", { text: GREETING, timestamp: 1, source: "system", is_final: true });
      h.bridge!.emit("transcript", { text: "live words", timestamp: 2, source: "mic", is_final: false });
      return words.first().isVisible();
    }, 10000, "the live line");
    assert.equal(await page.getByText(GREETING).count(), 0);
    assert.equal(await page.locator(".bubble:not([data-source=mic])").count(), 0);
  });
});
