// Dashboard dialogs against scripted native answers.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { openDashboard, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted, until } from "../support/harness";

describe("dashboard dialogs", scripted, () => {
  let h: Harness;
  before(async () => {
    h = await Harness.open();
  });
  after(async () => h?.close());
  beforeEach(() => resetDashboard(h));

  it("shows What's New once after an update, renders the notes inertly and caches them", async () => {
    const { page } = await openDashboard(h, { last_app_version: "0.1.37" });
    await page.getByText("Updated to v0.1.38").waitFor();
    const body = page.locator(".release-notes-text");
    await body.locator("h1").waitFor();
    assert.equal(await body.locator("img, [onerror]").count(), 0);
    assert.equal(await body.locator('a[href^="javascript"]').count(), 0);
    assert.equal(await body.locator('a[href="https://example.org"]').getAttribute("rel"), "noopener noreferrer");
    await body.getByText("site").click();
    await until(() => h.bridge!.called("open_url").length === 1);
    assert.deepEqual(h.bridge!.called("open_url")[0].args, { url: "https://example.org" });
    await body.getByText("click").click();
    assert.equal(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned ?? 0), 0);
    await page.getByRole("button", { name: "Got it" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("whats_new_seen_version")), "0.1.38");

    // The same version's notes within five minutes come from the cache.
    await h.emit("show-update-available", { version: "0.1.38" });
    await page.getByText("Update Available: v0.1.38").waitFor();
    await page.locator(".release-notes-text h1").waitFor();
    assert.equal(h.bridge!.called("fetch_release_notes").length, 1);
    await page.getByRole("button", { name: "Later" }).click();
    await h.closeWindows();
    const again = await openDashboard(h, { last_app_version: "0.1.38", whats_new_seen_version: "0.1.38" });
    await again.page.waitForTimeout(900);
    assert.equal(await again.page.getByText("Updated to").count(), 0);
  });

  it("says when the recording's speech model is damaged or unsupported", async () => {
    const { page } = await openDashboard(h, { whats_new_seen_version: "0.1.38" });
    await page.waitForTimeout(500);
    const error = "Failed to load Whisper model from /m/ggml-base.en.bin: Speech model ggml-base.en.bin is not supported: unknown weight type 77";
    await h.emit("speech-model-error", { model: "ggml-base.en.bin", error });
    const toast = page.locator("[data-toast-host] .toast");
    await toast.getByText("Speech model damaged or unsupported: transcription is off for this recording").waitFor();
    await toast.getByText(error).waitFor();
  });

  it("keeps five cached versions, dropping the key that sorts first as text", async () => {
    const cache: Record<string, { notes: string; fetchedAt: number }> = {};
    for (const v of ["0.1.38", "0.1.5", "0.1.6", "0.1.7", "0.1.8"]) cache[v] = { notes: "n", fetchedAt: Date.now() };
    const { page } = await openDashboard(h, { release_notes_cache: JSON.stringify(cache) });
    await h.emit("show-update-available", { version: "0.1.9" });
    await page.locator(".release-notes-text h1").waitFor();
    const keys = await page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem("release_notes_cache") ?? "{}")).sort());
    assert.deepEqual(keys, ["0.1.5", "0.1.6", "0.1.7", "0.1.8", "0.1.9"]);
  });

  it("sends feedback and call ratings with the documented arguments", async () => {
    const { page } = await openDashboard(h);
    await page.getByRole("button", { name: /Send Feedback/ }).click();
    const send = page.locator(".feedback-dialog").getByRole("button", { name: "Send Feedback" });
    await page.getByPlaceholder("Share your thoughts with us...").fill("   ");
    assert.ok(await send.isDisabled());
    await page.getByLabel("Select feedback type").selectOption("Bug Report");
    await page.getByPlaceholder("Please describe the bug and steps to reproduce it...").fill("  it crashed  ");
    await send.click();
    await page.getByText("Your feedback has been sent.").waitFor();
    assert.deepEqual(h.bridge!.called("send_feedback")[0].args, {
      feedback: "it crashed", feedbackType: "Bug Report", userEmail: null, rating: null, recordingId: null, recordingTitle: null,
    });

    // A stop with a recording shown asks for a rating 500 ms later.
    await page.locator('[data-tab="recordings"]').click();
    await page.locator('.row[data-id="rec_1"]').click();
    await page.locator('.recording-detail[data-id="rec_1"]').waitFor();
    await h.emit("session-stopped", "rec_1");
    await page.getByText("How was your recording?").waitFor();
    await page.getByRole("button", { name: "5 stars" }).click();
    assert.equal(await page.locator(".star-label").textContent(), "Excellent!");
    await page.locator(".rating-dialog").getByRole("button", { name: "Send Feedback" }).click();
    await until(() => h.bridge!.called("send_feedback").length === 2);
    assert.deepEqual(h.bridge!.called("send_feedback")[1].args, {
      feedback: "", feedbackType: "Call Rating", userEmail: null, rating: 5, recordingId: "rec_1", recordingTitle: "Sync",
    });
  });

});
