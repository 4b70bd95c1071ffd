// How the windows look at the sizes a user gives them, measured in the rendered page against the
// real bridge program: the dashboard at its smallest useful size (800×500) with the list's context
// menu, the detail view's floating panel and its pill; the light theme from the first paint; the
// setup wizard's model step and the settings' AI tab after a failed download (a long address
// wraps, and a model file copied by hand is found on "Check again" or when the window is focused).
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import type { Locator, Page } from "playwright-core";
import { Harness, REAL_BRIDGE } from "../support/harness";
import { Library } from "../support/library";
import { PulseServer } from "../support/pulse";
import { openSettings, SEEN } from "../support/settings";

const real = { skip: REAL_BRIDGE ? false : "needs the bridge program (OSTREL_BRIDGE)" };
const DASHBOARD = { ...SEEN, last_app_version: "0.1.38" };
const box = (l: Locator) => l.evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect);

/** The distinct lines the texts of a control are drawn on. */
const textLines = (l: Locator) =>
  l.evaluate((el) => {
    const tops: number[] = [];
    for (const n of el.childNodes) {
      if (n.nodeType !== Node.TEXT_NODE || !n.textContent?.trim()) continue;
      const r = document.createRange();
      r.selectNodeContents(n);
      for (const rect of r.getClientRects()) if (!tops.some((t) => Math.abs(t - rect.top) < 4)) tops.push(rect.top);
    }
    return tops.length;
  });

describe("window layouts, against the real bridge", real, () => {
  let h: Harness;
  let lib: Library;
  let pulse: PulseServer;
  const oldPulse = process.env.PULSE_SERVER;
  before(async () => {
    // A sound server answers the wizard's access checks, as on a desktop.
    pulse = await PulseServer.start();
    process.env.PULSE_SERVER = pulse.address;
    // No network: the model host refuses connections, behind an address with a long word that no
    // engine breaks (WebKit and Chromium differ on breaking after its slashes).
    process.env.OSTREL_MODELS_BASE_URL = "http://127.0.0.1:1/" + "models_mirror_".repeat(8);
    h = await Harness.open();
    lib = await Library.of(h);
  });
  after(async () => {
    await h?.close();
    await pulse?.stop();
    delete process.env.OSTREL_MODELS_BASE_URL;
    if (oldPulse === undefined) delete process.env.PULSE_SERVER;
    else process.env.PULSE_SERVER = oldPulse;
  });
  afterEach(async () => h?.closeWindows());

  it("at 800×500: the menu's separator spans it, the open panel leaves the notes in view, the pill keeps each control on one line", async () => {
    // With its audio, so the pill holds the whole player.
    const wav = lib.writeWav("rec_small");
    lib.insert([{ id: "rec_small", title: "Weekly sync", created_at: new Date().toISOString(), audio_path: wav, transcript: "[Mic] hello\n[System] hi", notes: "first line\nsecond line\nthird line" }]);
    const { page } = await h.openWindow("dashboard", DASHBOARD, { width: 800, height: 500 });
    await page.locator('[data-tab="recordings"]').click();
    const row = page.locator('.row[data-id="rec_small"]');
    await row.click({ button: "right" });
    const menu = await box(page.locator(".context-menu"));
    const rule = await box(page.locator(".context-menu hr"));
    assert.ok(rule.width >= menu.width * 0.8, `the separator is ${rule.width} px of a ${menu.width} px menu`);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 300);
    await page.locator(".context-menu").waitFor({ state: "detached" });

    await row.click();
    await page.locator('.recording-detail[data-id="rec_small"]').waitFor();
    for (const toggle of ["Transcript", "AI"]) {
      await page.locator(".bottom-bar .toggle", { hasText: toggle }).click();
      const panel = await box(page.locator(".detail-panel"));
      const notes = await box(page.locator(".notes"));
      const line = await page.locator(".notes").evaluate((e) => parseFloat(getComputedStyle(e).lineHeight) || 18);
      assert.ok(panel.top - notes.top >= 3 * line, `${toggle}: ${Math.round(panel.top - notes.top)} px of the notes above the panel`);
      assert.ok((await box(page.locator(".detail-panel .panel-body"))).height >= 96, `${toggle}: the panel's body still shows lines`);
      for (const t of await page.locator(".bottom-bar .toggle").all()) assert.equal(await textLines(t), 1, `${await t.textContent()} wraps`);
    }
  });

  it("the light theme is drawn from the first paint, before the page's script runs", async () => {
    let first = "";
    const held = async (page: Page) => {
      // Hold the page's script back and read what the document is drawn with meanwhile.
      await page.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
        first = await page
          .waitForFunction(() => document.documentElement && getComputedStyle(document.documentElement).backgroundColor)
          .then((v) => v.jsonValue() as Promise<string>);
        await route.continue();
      });
    };
    const { page } = await h.openWindow("dashboard", { ...DASHBOARD, theme: "light" }, { width: 900, height: 650 }, held);
    await page.locator(".titlebar").waitFor();
    assert.equal(first, "rgb(255, 255, 255)");
  });

  it("the wizard's failed download wraps its address, and Check again finds a model copied by hand", async () => {
    const w = await h.openWindow("setup", {}, { width: 500, height: 680 });
    await w.page.getByRole("button", { name: "Get Started" }).click();
    const next = w.page.getByRole("button", { name: "Continue" });
    await w.page.waitForFunction(() => !(document.querySelector(".wizard-nav .btn.primary") as HTMLButtonElement | null)?.disabled, null, { timeout: 10_000 });
    await next.click();
    const card = w.page.locator('.model-card[data-model="ggml-base.en.bin"]');
    await card.getByRole("button", { name: "Get" }).click();
    const failure = w.page.locator("[data-download-error=speech]");
    await failure.waitFor({ timeout: 20_000 });
    assert.match((await failure.textContent()) ?? "", /models_mirror_/);
    const body = w.page.locator(".wizard-body");
    assert.equal(await body.evaluate((e) => e.scrollWidth - e.clientWidth), 0, "no sideways scrolling");
    const column = await box(w.page.locator(".wizard-column"));
    assert.ok((await box(failure)).right <= column.right, "the failure stays in its column");

    const models = path.join(h.dataDir, "com.ostrel.recorder", "models");
    mkdirSync(models, { recursive: true });
    writeFileSync(path.join(models, "ggml-base.en.bin"), "copied by hand");
    await failure.getByRole("button", { name: "Check again" }).click();
    await card.getByLabel("Installed").waitFor();
    await failure.waitFor({ state: "detached" });
    assert.equal(await next.isDisabled(), false);
  });

  it("Settings' failed download wraps too, and coming back to the window finds a model copied by hand", async () => {
    const w = await openSettings(h, "ai");
    const card = w.page.locator('.model-card[data-model="whisper-small-en"]');
    await card.getByRole("button", { name: "Download" }).click();
    const failure = w.page.locator("[data-download-error=speech]");
    await failure.waitFor({ timeout: 20_000 });
    const content = w.page.locator(".settings-content");
    assert.equal(await content.evaluate((e) => e.scrollWidth - e.clientWidth), 0, "no sideways scrolling");
    const models = path.join(h.dataDir, "com.ostrel.recorder", "models");
    mkdirSync(models, { recursive: true });
    writeFileSync(path.join(models, "ggml-small.en.bin"), "copied by hand");
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await card.getByText("Installed").waitFor();
    await failure.waitFor({ state: "detached" });
  });
});
