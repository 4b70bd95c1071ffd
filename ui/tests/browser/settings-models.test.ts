import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { after, afterEach, before, describe, it } from "node:test";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { Harness, REAL_BRIDGE, scripted, until } from "../support/harness";
import { checked, openSettings as open, select, shows, sw } from "../support/settings";

// A local stand-in for the model host: a model file sent in pieces. It stops halfway until the
// test has seen the progress, so a busy machine cannot skip it. The speech model is the tests'
// tiny model (written by OSTREL_TINY_MODEL), since a download must hold a model whisper.cpp can
// load; the language model comes the same way from the catalogue's address on that host.
const TINY_MODEL = process.env.OSTREL_TINY_MODEL || "";
const gate = () => {
  let open!: () => void;
  const halfway = new Promise<void>((r) => (open = r));
  return { halfway, open };
};
const speech = gate();
const language = gate();
const bodies = new Map<string, Buffer>();
const FILES: Record<string, { body: () => Promise<Buffer>; gate: ReturnType<typeof gate> }> = {
  "/ggml-tiny.en.bin": { body: () => tinyModel(), gate: speech },
  "/TheBloke/TinyLlama-1.1B-Chat-v1.0-GGUF/resolve/main/tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf": {
    body: async () => Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(512 * 1024 - 4, 1)]),
    gate: language,
  },
};
async function tinyModel(): Promise<Buffer> {
  if (!bodies.has("tiny")) {
    const dir = await mkdtemp(path.join(tmpdir(), "ostrel-model-"));
    const file = path.join(dir, "tiny.bin");
    await promisify(execFile)(TINY_MODEL, [file]);
    bodies.set("tiny", await readFile(file));
    await rm(dir, { recursive: true, force: true });
  }
  return bodies.get("tiny")!;
}
const resumeDownload = speech.open;
const modelHost = http.createServer(async (req, res) => {
  const file = Object.entries(FILES).find(([p]) => req.url?.endsWith(p))?.[1];
  if (!file) return void res.writeHead(404).end();
  const body = await file.body();
  res.writeHead(200, { "content-length": body.length, "content-type": "application/octet-stream" });
  const piece = 32 * 1024 * Math.max(1, Math.floor(body.length / (16 * 32 * 1024)));
  const half = Math.floor(body.length / 2 / piece) * piece;
  let at = 0;
  const step = async () => {
    if (at >= body.length) return void res.end();
    if (at === half) await file.gate.halfway;
    res.write(body.subarray(at, (at += piece)));
    setTimeout(step, 20);
  };
  void step();
});
/** How long a control may take to show what the page was told, on a machine busy with other tests. */
const SHOWN_MS = 15_000;
/** Waits until the row shows a percentage strictly between 0 and 100. */
const midway = (row: import("playwright-core").Locator) =>
  until(async () => {
    const t = await row.locator(".dl-percent").textContent({ timeout: 50 }).catch(() => null);
    return !!t && t !== "0%" && t !== "100%";
  }, 20000, "progress between 0% and 100%");

let h: Harness;
before(async () => {
  await new Promise<void>((r) => modelHost.listen(0, "127.0.0.1", r));
  process.env.OSTREL_MODELS_BASE_URL = `http://127.0.0.1:${(modelHost.address() as AddressInfo).port}`;
  h = await Harness.open();
});
after(async () => {
  await h?.close();
  modelHost.closeAllConnections();
  await new Promise((r) => modelHost.close(r));
});
afterEach(async () => h?.closeWindows());

const openSettings = (...a: [string, Record<string, unknown>?, Record<string, string>?]) => open(h, ...a);
const lastArgs = (cmd: string) => h.bridge!.called(cmd).at(-1)?.args;

describe("settings dialog", scripted, () => {
  it("AI & Models: speech downloads with progress, choices, deletions; the assistant switch rolls back", async () => {
    const b = h.bridge!;
    let installed = ["ggml-base.en.bin", "ggml-large-v3.bin"];
    b.answer("check_tessary_availability", { llm: { available: false, status: "unavailable", reason: null }, speech: { available: false, status: "unavailable", reason: null } })
      .answer("get_transcription_backend", "whisper")
      .answer("get_llm_backend", "llama_run")
      .answer("list_installed_models", () => installed)
      .answer("get_active_whisper_model", "ggml-base.en.bin")
      .answer("is_ct2_model_installed", (a: Record<string, unknown>) => a.modelId === "Systran/faster-whisper-large-v3")
      .answer("set_active_whisper_model", null)
      .answer("delete_whisper_model", (a: Record<string, unknown>) => {
        installed = installed.filter((f) => f !== a.fileName);
        return null;
      })
      .answer("get_available_llm_models", [])
      .answer("get_llm_status", { enabled: false, model_loaded: false, model_name: null, ram_usage_mb: null })
      .fail("set_llm_enabled", "no llama-run");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    b.answer("download_whisper_model", async (a: Record<string, unknown>) => {
      await new Promise((r) => setTimeout(r, 300));
      b.emit("model-download-progress", { downloaded: 37, total: 100, percent: 37 });
      await gate;
      installed = [...installed, String(a.modelName)];
      return null;
    });
    const w = await openSettings("ai");
    await w.page.getByText("Not Available").waitFor();
    assert.equal(await w.page.getByRole("combobox", { name: "Transcription Engine" }).count(), 0);
    await until(async () => (await select(w, "Active Model").inputValue()) === "ggml-base.en.bin", SHOWN_MS, "active");
    assert.deepEqual(await select(w, "Active Model").locator("option").allTextContents(), ["Auto (best available)", "Whisper Base", "Whisper Large v3"]);
    await w.page.locator("[data-model='Systran/faster-whisper-large-v3']").getByText("Cached").waitFor();
    await w.page.getByRole("button", { name: "Delete All Models (2)" }).waitFor();
    const tiny = w.page.locator("[data-model=whisper-tiny-en]");
    await tiny.getByRole("button", { name: "Download" }).click();
    await tiny.locator(".spinner").waitFor();
    await tiny.getByText("37%").waitFor();
    assert.equal(await w.page.locator("[data-model=whisper-small-en]").getByRole("button", { name: "Download" }).isDisabled(), true);
    release();
    await tiny.getByText("Installed").waitFor();
    await w.page.getByRole("button", { name: "Delete All Models (3)" }).waitFor();
    await select(w, "Active Model").selectOption("auto");
    await until(() => b.called("set_active_whisper_model").length === 1, SHOWN_MS, "auto");
    assert.deepEqual(lastArgs("set_active_whisper_model"), { fileName: null });
    await select(w, "Active Model").selectOption("ggml-base.en.bin");
    // Deleting the selected model goes back to the automatic choice.
    const base = w.page.locator("[data-model=whisper-base-en]");
    await base.getByRole("button", { name: "Delete" }).click();
    await base.getByRole("button", { name: "Confirm" }).click();
    await until(() => lastArgs("delete_whisper_model")?.fileName === "ggml-base.en.bin", SHOWN_MS, "deleted");
    await until(async () => (await select(w, "Active Model").inputValue()) === "auto", SHOWN_MS, "auto after delete");
    assert.deepEqual(lastArgs("set_active_whisper_model"), { fileName: null });
    await sw(w, "Local AI").click();
    await until(() => w.console.some((m) => m.startsWith("Failed to toggle LLM:")), SHOWN_MS, "llm failure");
    assert.equal(await checked(w, "Local AI"), false);
    await w.page.getByText("Enable Local AI to summarize recordings and ask questions about transcripts.").waitFor();
    // A choice of model the native side refuses says so.
    b.fail("set_active_whisper_model", "the settings file is not writable");
    await select(w, "Active Model").selectOption("ggml-large-v3.bin");
    const toast = w.page.locator("[data-toast-host]");
    await toast.getByText("Failed to set the active model", { exact: true }).waitFor();
    await toast.getByText(/the settings file is not writable/).waitFor();
  });
});

describe("settings dialog with the real dispatcher", { skip: REAL_BRIDGE && TINY_MODEL ? false : "needs the real bridge and the tiny model writer" }, () => {
  it("keeps the storage and audio settings in the app data folder and downloads a speech model with progress", async () => {
    const w = await openSettings("general");
    await until(async () => (await select(w, "Audio Quality").inputValue()) === "16000", SHOWN_MS, "default rate");
    await select(w, "Audio Quality").selectOption("48000");
    await sw(w, "Auto-delete recordings").click();
    await select(w, "Delete after").selectOption("14");
    await sw(w, "Keep audio files locally").click();
    await new Promise((r) => setTimeout(r, 500));
    await w.page.locator("[data-tab-button=ai]").click();
    const tiny = w.page.locator("[data-model=whisper-tiny-en]");
    await tiny.getByRole("button", { name: "Download" }).click();
    await midway(tiny);
    resumeDownload();
    await tiny.getByText("Installed").waitFor({ timeout: 20000 });
    await select(w, "Active Model").selectOption("ggml-tiny.en.bin");
    await w.page.locator("[data-tab-button=general]").click();
    await shows(w, { "Audio Quality": "48000", "Auto-delete recordings": true, "Delete after": "14", "Keep audio files locally": false }, "settings kept");
    await w.page.locator("[data-tab-button=ai]").click();
    await until(async () => (await select(w, "Active Model").inputValue()) === "ggml-tiny.en.bin", SHOWN_MS, "active kept");
  });

  it("lists the language models, downloads one with progress and keeps the assistant switch", async () => {
    let w = await openSettings("ai");
    await sw(w, "Local AI").click();
    const rows = w.page.locator("[data-section=llm-models] .model-card");
    await until(async () => (await rows.count()) === 5, SHOWN_MS, "five language models");
    assert.equal(await rows.first().locator("strong").textContent(), "Llama 3.2 3B (Recommended)");
    const tiny = w.page.locator("[data-model='tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf']");
    await tiny.getByRole("button", { name: "Download" }).click();
    await midway(tiny);
    language.open();
    await tiny.getByText("Installed").waitFor({ timeout: 20000 });
    await h.closeWindows();
    w = await openSettings("ai");
    await until(async () => await checked(w, "Local AI"), SHOWN_MS, "assistant kept on");
    await w.page.locator("[data-model='tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf']").getByText("Installed").waitFor();
  });
});
