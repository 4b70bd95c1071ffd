// The recording detail view's assistant chat against the real bridge program, its dispatcher and
// the real llama-run over the tests' tiny model (OSTREL_TINY_GGUF), whose answer is fixed.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Harness, REAL_BRIDGE, until } from "../support/harness";
import { Library } from "../support/library";

const TINY = process.env.OSTREL_TINY_GGUF || "";
const ANSWER = "Hello world from the tiny model.";
const skip = !REAL_BRIDGE ? "needs the bridge program (OSTREL_BRIDGE)" : !TINY ? "needs the tiny model (OSTREL_TINY_GGUF)" : false;

describe("recording detail: chat with the real runner", { skip }, () => {
  let h: Harness;
  let lib: Library;
  before(async () => {
    h = await Harness.open();
    lib = new Library(h.dataDir);
    await lib.ready();
    lib.insert([{ id: "rec_chat", title: "Release sync", created_at: new Date().toISOString(), duration: 60, transcript: "[Mic] we ship on Friday" }]);
    // The native side reads the recording's transcript from its folder.
    mkdirSync(lib.recordingDir("rec_chat"), { recursive: true });
    writeFileSync(path.join(lib.recordingDir("rec_chat"), "transcript.txt"), "[Mic] we ship on Friday\n");
    const models = path.join(h.dataDir, "com.ostrel.recorder", "models", "llm");
    mkdirSync(models, { recursive: true });
    copyFileSync(TINY, path.join(models, "Llama-3.2-1B-Instruct-Q8_0.gguf"));
    await h.invoke("set_llm_enabled", { enabled: true });
  });
  after(async () => h?.close());

  it("a question gets the streamed answer, and the history file keeps both messages", async () => {
    const { page } = await h.openWindow("dashboard", { last_app_version: "0.1.38" }, { width: 900, height: 650 });
    await page.locator('[data-tab="recordings"]').click();
    await page.locator('.row[data-id="rec_chat"]').click();
    await page.locator(".recording-detail").waitFor();
    await page.getByRole("button", { name: /AI/ }).first().click();
    await page.getByPlaceholder("Ask about this recording...").fill("When do we ship?");
    await page.keyboard.press("Enter");
    await page.locator(".msg-user", { hasText: "When do we ship?" }).waitFor();
    const answer = page.locator(".msg-assistant:not(.streaming)");
    await answer.waitFor({ timeout: 60_000 });
    assert.equal((await answer.textContent())?.trim(), ANSWER);

    const file = path.join(lib.recordingDir("rec_chat"), "chat_history.json");
    await until(() => existsSync(file) && JSON.parse(readFileSync(file, "utf8")).messages.length === 2, 10_000, "saved history");
    const saved = JSON.parse(readFileSync(file, "utf8")) as { messages: { role: string; content: string; timestamp: string }[] };
    assert.deepEqual(saved.messages.map((m) => [m.role, m.content.trim()]), [
      ["user", "When do we ship?"],
      ["assistant", ANSWER],
    ]);
    assert.ok(saved.messages.every((m) => m.timestamp.length > 0));
  });
});
