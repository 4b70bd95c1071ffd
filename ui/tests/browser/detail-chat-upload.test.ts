// The recording detail view's chat and upload against scripted native answers.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { openRecording as openRec, resetDashboard } from "../support/dashboard-fixture";
import { Harness, scripted, TEST_CLOUD_WEB, until } from "../support/harness";

describe("recording detail: chat and upload", scripted, () => {
  let h: Harness;
  before(async () => {
    h = await Harness.open();
  });
  after(async () => h?.close());
  beforeEach(() => resetDashboard(h));

  it("chats with a stand-in runner: tokens stream, Markdown is inert, history is saved", async () => {
    h.bridge!.answer("summarize_transcript", async () => {
      for (const t of ["## Summary\n", "<img src=x onerror=\"window.__pwned=3\">", " all **good**"]) {
        h.bridge!.emit("llm-token", t);
        await new Promise((r) => setTimeout(r, 30));
      }
      return null;
    });
    h.bridge!.answer("save_chat_history", null);
    const { page } = await openRec(h);
    // Tokens while this view asked nothing are not taken.
    h.bridge!.emit("llm-token", "stray ");
    await page.getByRole("button", { name: /AI/ }).click();
    await page.getByRole("button", { name: "Summarize" }).click();
    await page.locator(".msg-assistant h2").waitFor();
    await until(() => h.bridge!.called("save_chat_history").length === 1);
    const saved = h.bridge!.called("save_chat_history")[0].args as { recordingId: string; messages: { role: string; content: string }[] };
    assert.equal(saved.recordingId, "rec_1");
    assert.deepEqual(saved.messages.map((m) => [m.role, m.content]), [
      ["user", "📝 Summarize this recording"],
      ["assistant", '## Summary\n<img src=x onerror="window.__pwned=3"> all **good**'],
    ]);
    assert.equal(await page.locator(".msg-assistant img").count(), 0);
    assert.equal(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned ?? 0), 0);
    assert.deepEqual(h.bridge!.called("summarize_transcript")[0].args, { recordingId: "rec_1", style: null });

    h.bridge!.fail("ask_transcript_question", "model crashed");
    await page.getByPlaceholder("Ask about this recording...").fill("what next?");
    await page.keyboard.press("Enter");
    // The question stays, and the failure is its answer.
    const answer = page.locator(".msg-assistant.streaming");
    await until(async () => (await answer.textContent())?.trim() === "Error: model crashed", 5000, "the failure as the answer");
    assert.deepEqual(await page.locator(".msg-user").allTextContents(), ["You: 📝 Summarize this recording", "You: what next?"]);
    assert.equal(h.bridge!.called("save_chat_history").length, 1);
  });

  it("answers an empty reply with a notice, and shows footnotes as footnotes", async () => {
    const replies = [[], ["Ship it.[^1]\n\n[^1]: Agreed in ", "the call."]];
    h.bridge!.answer("ask_transcript_question", async () => {
      for (const t of replies.shift()!) h.bridge!.emit("llm-token", t);
      return null;
    });
    h.bridge!.answer("save_chat_history", null);
    const { page } = await openRec(h);
    await page.getByRole("button", { name: /AI/ }).click();
    const ask = async (q: string) => {
      await page.getByPlaceholder("Ask about this recording...").fill(q);
      await page.keyboard.press("Enter");
    };
    await ask("anything?");
    await page.getByText("The model gave no answer.").waitFor();
    await ask("what then?");
    const note = page.locator(".msg-assistant .footnotes li");
    await note.waitFor();
    assert.equal(await page.getByText("[^1]").count(), 0);
    assert.match((await note.textContent())!, /Agreed in the call\./);
    // The reference leads to its note in the same answer.
    assert.equal(await page.locator(".msg-assistant sup.footnote-ref a").getAttribute("href"), `#${await note.getAttribute("id")}`);
    // Each question is followed by its answer.
    const order = await page.locator(".chat-body > .msg").evaluateAll((els) => els.map((e) => (e.classList.contains("msg-user") ? "you" : "answer")));
    assert.deepEqual(order, ["you", "answer", "you", "answer"]);
  });

  it("uploads with progress, and asks for sign-in or a workspace first", async () => {
    h.bridge!.answer("is_authenticated", false);
    let w = await openRec(h);
    await w.page.getByRole("button", { name: /Upload/ }).click();
    await w.page.getByText("Login required").waitFor();
    await h.closeWindows();

    h.bridge!.answer("is_authenticated", true);
    w = await openRec(h);
    await w.page.getByRole("button", { name: /Upload/ }).click();
    await w.page.getByText("Workspace required").waitFor();
    await h.closeWindows();

    // The sign-in check waits for a renewal: the chip says so from the click, and a second click
    // changes nothing.
    let signedIn!: () => void;
    h.bridge!.answer("is_authenticated", () => new Promise<boolean>((r) => (signedIn = () => r(true))));
    let release!: () => void;
    h.bridge!.answer("upload_recording", async () => {
      await new Promise<void>((r) => (release = r));
      return "call_42";
    });
    w = await openRec(h, { selected_workspace: "ws-seg", use_staging: "true" });
    const chip = w.page.locator(".upload-chip");
    await chip.click();
    await chip.getByText("Checking sign-in...").waitFor();
    assert.equal(await chip.isDisabled(), true);
    await chip.dispatchEvent("click");
    signedIn();
    await w.page.getByText("Converting...").waitFor();
    await until(() => h.bridge!.called("upload_recording").length === 1);
    // Bytes storage has acknowledged: a part that ends (the small last one first) adds nothing of
    // its own, the share never goes back, and a fully sent file waits below 100 for the completion.
    h.bridge!.emit("upload-transfer", { sent: 0, total: 1000 });
    await chip.getByText("0%").waitFor();
    h.bridge!.emit("upload-transfer", { sent: 300, total: 1000 });
    await chip.getByText("30%").waitFor();
    h.bridge!.emit("upload-progress", { progress: 100, chunk: 3, total_chunks: 3 });
    h.bridge!.emit("upload-transfer", { sent: 250, total: 1000 });
    h.bridge!.emit("upload-transfer", { sent: 500, total: 1000 });
    await chip.getByText("50%").waitFor();
    h.bridge!.emit("upload-transfer", { sent: 1000, total: 1000 });
    await chip.getByText("99%").waitFor();
    assert.deepEqual(h.bridge!.called("upload_recording")[0].args, {
      filePath: "/nowhere/mixed_audio.wav", workspaceId: "ws-seg", title: "Sync", useStaging: true,
    });
    release();
    await w.page.getByText("Uploaded").waitFor();
    assert.equal(h.bridge!.called("upload_recording").length, 1);
    assert.equal(await w.page.getByText("already being uploaded").count(), 0);
    await chip.click();
    await until(() => h.bridge!.called("open_url").length > 0);
    assert.equal(h.bridge!.called("open_url").at(-1)!.args.url, `${TEST_CLOUD_WEB.staging}/calls/call_42`);
  });

  it("says why an upload failed in plain words until dismissed, and Retry uploads again", async () => {
    h.bridge!.answer("is_authenticated", true);
    const cases = [
      ["Chunk 1 upload failed: Empty reply from server", "Ostrel ended the connection before the upload finished. Try again."],
      ["Chunk 2 upload failed: Operation too slow. Less than 1024 bytes/sec transferred the last 30 seconds", /stalled/],
      ["Failed to connect to 127.0.0.1 port 9200 after 0 ms: Couldn't connect to server", /could not be reached/],
    ] as const;
    const { page } = await openRec(h, { selected_workspace: "ws-seg" });
    const toasts = page.locator("[data-toast-host]");
    const failed = toasts.locator(".toast").filter({ hasText: "Upload failed" });
    for (const [raw, words] of cases) {
      h.bridge!.fail("upload_recording", raw);
      await page.locator(".upload-chip").click();
      await failed.getByText(words).waitFor();
      assert.equal(await toasts.getByText(raw).count(), 0, "the transport's own text is no message");
      await failed.getByRole("button", { name: "Dismiss" }).click();
      await failed.waitFor({ state: "detached" });
    }
    // Still there when a passing notice has come and gone; Retry sends the upload again.
    h.bridge!.fail("upload_recording", cases[0][0]);
    await page.locator(".upload-chip").click();
    await failed.waitFor();
    h.bridge!.answer("is_authenticated", false);
    await page.locator(".upload-chip").click();
    const passing = toasts.locator(".toast").filter({ hasText: "Login required" });
    await passing.waitFor();
    await passing.waitFor({ state: "detached", timeout: 15000 });
    assert.equal(await failed.count(), 1);
    h.bridge!.answer("is_authenticated", true);
    h.bridge!.answer("upload_recording", "call_7");
    const before = h.bridge!.called("upload_recording").length;
    await failed.getByRole("button", { name: "Retry" }).click();
    await page.locator(".upload-chip").getByText("Uploaded").waitFor();
    assert.equal(h.bridge!.called("upload_recording").length, before + 1);
    assert.equal(await failed.count(), 0);
  });
});
