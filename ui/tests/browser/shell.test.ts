import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { Harness, scripted, TEST_ANALYTICS_KEY, until } from "../support/harness";

let h: Harness;
before(async () => (h = await Harness.open()));
after(async () => h?.close());
afterEach(async () => h?.closeWindows());

describe("page shell", () => {
  it("routes every window label to its page, and an unknown label to nothing", async () => {
    const cases: Array<[string, string | null]> = [
      ["dashboard", "Dashboard"],
      ["setup", "SetupWizard"],
      ["notes", "RecordingView"],
      ["transcript", "SimpleTranscript"],
      ["recordings", "RecentRecordings"],
      ["auth", null],
      ["nonsense", null],
    ];
    for (const [label, page] of cases) {
      const w = await h.openWindow(label, { hasSeenOnboarding: "true" });
      await until(() => w.console.some((m) => m.startsWith("[WindowRouter] Window label: " + label)), 5000, label);
      const shown = await w.page.locator("[data-page]").evaluateAll((els) => els.map((e) => e.getAttribute("data-page")));
      assert.deepEqual(shown, page ? [page] : [], label);
      assert.equal(await w.page.locator(".floating-bar").count(), 0, label);
      assert.equal(await w.page.locator("[data-toast-host]").count(), label === "dashboard" ? 1 : 0);
      await w.page.close();
    }
    const main = await h.openWindow("main", { hasSeenOnboarding: "true" });
    await main.page.locator(".floating-bar").waitFor();
    assert.equal(await main.page.locator("[data-page]").count(), 0);
    assert.equal(await main.page.title(), "Ostrel Recorder V2");
    await main.page.close();
  });

  it("applies the stored theme at load and follows theme-changed", async () => {
    const cls = (w: { page: import("playwright-core").Page }) => w.page.evaluate(() => document.documentElement.className.trim());
    const cases: Array<[string | null, string]> = [
      ["light", "light"],
      ["dark", "dark"],
      ["Light", "dark"],
      [null, "dark"],
    ];
    for (const [stored, want] of cases) {
      const w = await h.openWindow("dashboard", stored === null ? {} : { theme: stored });
      await w.page.locator("[data-page]").waitFor();
      assert.equal(await cls(w), want, String(stored));
      await w.page.close();
    }
    const dash = await h.openWindow("dashboard", { theme: "dark" });
    const main = await h.openWindow("main", { theme: "dark", hasSeenOnboarding: "true" });
    await h.waitReady("dashboard", "main");
    await h.emit("theme-changed", { theme: "light" });
    await until(async () => (await cls(dash)) === "light" && (await cls(main)) === "light", 5000, "light");
    await h.emit("theme-changed", { theme: "sepia" });
    await until(async () => (await cls(dash)) === "dark" && (await cls(main)) === "dark", 5000, "dark");
    await dash.page.close();
    await main.page.close();
  });

  it("sends app_session_started once per page load and meeting_detected once per window", async () => {
    const before = h.analytics.named("app_session_started").length;
    const pages = [await h.openWindow("dashboard"), await h.openWindow("setup"), await h.openWindow("main", { hasSeenOnboarding: "true" })];
    await until(() => h.analytics.named("app_session_started").length === before + 3, 8000, "sessions");
    const ev = h.analytics.named("app_session_started").at(-1)!;
    assert.deepEqual(
      { platform: ev.properties.platform, app_version: ev.properties.app_version },
      { platform: "desktop", app_version: "0.1.38" },
    );
    assert.ok(h.analytics.keys.every((k) => k === TEST_ANALYTICS_KEY));
    await h.waitReady("dashboard", "setup", "main");
    const detected = h.analytics.named("meeting_detected").length;
    await h.emit("meeting-detected", null); // no payload: not counted
    await h.emit("meeting-detected", { is_active: true, app_name: "Zoom", confidence: 0.9, meeting_url: null, detection_method: "process" });
    await until(() => h.analytics.named("meeting_detected").length === detected + 3, 8000, "meeting_detected");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(h.analytics.named("meeting_detected").length, detected + 3);
    for (const p of pages) await p.page.close();
  });
});

describe("first-run check", () => {
  it("opens the setup window on a fresh app data folder, which holds no speech model", async () => {
    h.bridge?.answer("list_installed_models", []);
    // The scripted bridge answers a list; the real one answers {windows, shell}.
    const log = async () => {
      const j = (await (await h.fetch(`/__fake/log`)).json()) as unknown[] | { windows?: unknown[]; shell?: unknown[] };
      return Array.isArray(j) ? j : [...(j.windows ?? []), ...(j.shell ?? [])];
    };
    const seen = (await log()).length;
    await h.openWindow("main");
    // The scripted bridge records the command; the real one the window it builds.
    const opened = h.bridge ? /open_setup_window/ : /"setup"/;
    await until(async () => opened.test(JSON.stringify((await log()).slice(seen))), 8000, "setup window");
    h.bridge?.answer("list_installed_models", ["ggml-base.en.bin"]);
  });

  it("opens the setup window unless a model and all three permissions are there", scripted, async () => {
    const b = h.bridge!;
    const cases: Array<{ name: string; storage?: Record<string, string>; script?: () => void; opens: boolean }> = [
      { name: "ready", opens: false },
      { name: "no model", script: () => b.answer("list_installed_models", []), opens: true },
      { name: "no system audio", script: () => b.answer("check_system_audio_access", false), opens: true },
      { name: "seen as false", storage: { hasSeenOnboarding: "false" }, script: () => b.answer("list_installed_models", []), opens: false },
    ];
    for (const c of cases) {
      b.answer("list_installed_models", ["ggml-base.en.bin"]).answer("check_system_audio_access", true);
      c.script?.();
      const n = b.called("open_setup_window").length;
      const checks = b.called("check_accessibility_access").length;
      const w = await h.openWindow("main", c.storage);
      await until(() => b.called("check_accessibility_access").length > checks || !!c.storage, 5000, c.name);
      await new Promise((r) => setTimeout(r, 700));
      assert.equal(b.called("open_setup_window").length - n, c.opens ? 1 : 0, c.name);
      const seen = await w.page.evaluate(() => localStorage.getItem("hasSeenOnboarding"));
      assert.equal(seen, c.name === "ready" ? "true" : c.storage?.hasSeenOnboarding ?? null, c.name);
      await w.page.close();
    }
  });
});
