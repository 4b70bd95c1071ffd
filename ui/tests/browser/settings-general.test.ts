import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { Harness, scripted, until } from "../support/harness";
import { checked, openSettings as open, select, shows, sw } from "../support/settings";

let h: Harness;

const openSettings = (...a: [string, Record<string, unknown>?, Record<string, string>?]) => open(h, ...a);
const lastArgs = (cmd: string) => h.bridge!.called(cmd).at(-1)?.args;

describe("settings dialog", scripted, () => {
  // Inside the suite: where it is skipped (against the real bridge), no browser is started.
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());
  it("General: loads every value, writes each control, and a failing switch returns while a failing list keeps its value", async () => {
    const b = h.bridge!;
    const getters: Record<string, unknown> = {
      get_sample_rate: 44100,
      is_auto_launch_enabled: false,
      get_keep_audio_files: true,
      get_auto_delete_enabled: true,
      get_auto_delete_days: 60,
      get_auto_record_on_meeting: true,
      get_advanced_detection: false,
      get_detection_sensitivity: "medium",
      get_auto_record_threshold: "veryhigh",
      get_auto_stop_enabled: true,
      get_meeting_end_grace_period: 120,
      get_menu_bar_mode: false,
      check_automation_access: false,
    };
    for (const [c, v] of Object.entries(getters)) b.answer(c, v);
    for (const c of ["set_sample_rate", "set_auto_launch", "set_keep_audio_files", "set_auto_delete_days", "set_auto_record_on_meeting", "set_auto_stop_enabled", "set_advanced_detection", "set_meeting_end_grace_period"])
      b.answer(c, null);
    b.fail("set_auto_delete_enabled", "disk full").fail("set_detection_sensitivity", "store locked");
    b.answer("list_audio_devices", [
      { id: "Built-in Mic", name: "Built-in Mic", is_default: true, device_type: "Input" },
      { id: "USB Mic", name: "USB Mic", is_default: false, device_type: "Input" },
      { id: "Speakers", name: "Speakers", is_default: false, device_type: "Output" },
    ]);
    const w = await openSettings("general", { tab: "general" }, { preferred_mic_device: "Gone Mic" });
    await until(async () => (await select(w, "Audio Quality").inputValue()) === "44100", 5000, "rate");
    // A stored microphone no longer listed shows the default input and keeps the key; no marker.
    assert.equal(await select(w, "Microphone").inputValue(), "Built-in Mic");
    assert.equal(await w.page.getByText("(Using System Default)").count(), 1, "only the system-audio row has no stored choice");
    assert.equal(await w.page.evaluate(() => localStorage.getItem("preferred_mic_device")), "Gone Mic");
    assert.deepEqual(await select(w, "Microphone").locator("option").allTextContents(), ["Use System Default", "Built-in Mic ✓", "USB Mic"]);
    // No loopback and no default output: the system-audio list shows "Use System Default", and
    // offers it once.
    assert.equal(await select(w, "System Audio").inputValue(), "__default__");
    assert.deepEqual(await select(w, "System Audio").locator("option").allTextContents(), ["Use System Default", "Speakers"]);
    await select(w, "Microphone").selectOption("USB Mic");
    assert.equal(await w.page.evaluate(() => localStorage.getItem("preferred_mic_device")), "USB Mic");
    await select(w, "Microphone").selectOption("__default__");
    assert.equal(await w.page.evaluate(() => localStorage.getItem("preferred_mic_device")), null);

    await shows(w, { "Detection sensitivity": "medium", "Auto-record threshold": "veryhigh", "Grace period": "120", "Delete after": "60", "Launch at login": false }, "stored settings");

    await select(w, "Audio Quality").selectOption("22050");
    await until(() => lastArgs("set_sample_rate")?.rate === 22050, 5000, "rate sent");
    await sw(w, "Launch at login").click();
    await until(() => lastArgs("set_auto_launch")?.enabled === true, 5000, "launch");
    assert.equal(await checked(w, "Launch at login"), true);
    await sw(w, "Auto-delete recordings").click();
    await until(() => b.called("set_auto_delete_enabled").length === 1, 5000, "auto delete");
    await until(async () => (await checked(w, "Auto-delete recordings")) === true, 5000, "rolled back");
    await until(() => w.console.some((m) => m.startsWith("Failed to set auto delete")), 5000, "logged");
    await select(w, "Detection sensitivity").selectOption("veryhigh");
    await until(() => w.console.some((m) => m.startsWith("Failed to set detection sensitivity")), 5000, "list failure");
    assert.equal(await select(w, "Detection sensitivity").inputValue(), "veryhigh");
    assert.deepEqual(lastArgs("set_detection_sensitivity"), { level: "veryhigh" });
    await select(w, "Grace period").selectOption("15");
    await until(() => lastArgs("set_meeting_end_grace_period")?.seconds === 15, 5000, "grace");

    // Auto-record off hides its rows; detection off dims and disables the rest but keeps them.
    await sw(w, "Auto-record on meeting").click();
    await until(async () => (await select(w, "Auto-record threshold").count()) === 0, 5000, "threshold hidden");
    assert.equal(await sw(w, "Auto-stop when meeting ends").count(), 0);
    b.answer("stop_meeting_detection", null);
    await sw(w, "Enable meeting detection").click();
    await until(() => b.called("stop_meeting_detection").length === 1, 5000, "stop detection");
    assert.equal(await sw(w, "Advanced detection (meeting windows)").isDisabled(), true);
    assert.equal(await select(w, "Detection sensitivity").isDisabled(), true);
    assert.equal(await select(w, "Detection sensitivity").inputValue(), "veryhigh");

    // Advanced detection without browser access shows the warning and its recheck.
    await sw(w, "Enable meeting detection").click();
    await sw(w, "Advanced detection (meeting windows)").click();
    await w.page.locator("[data-warning=automation]").getByRole("button", { name: "Recheck" }).waitFor();
    b.answer("check_meeting_now", { is_active: true, app_name: "Zoom", confidence: 0.9, meeting_url: null, detection_method: "network+mic" });
    await w.page.getByRole("button", { name: "Test Meeting Detection" }).click();
    await until(() => w.dialogs.length === 1, 5000, "alert");
    assert.equal(w.dialogs[0], "Meeting Detection Test:\n\nMeeting detected: Zoom (90% sure)\nSeen from meeting network traffic and the microphone in use.");
  });

  it("opens on the requested tab each time, and Appearance announces the stored theme and switches the style", async () => {
    const b = h.bridge!;
    b.answer("has_notch", false);
    const w = await openSettings("appearance", { tab: "appearance" }, { theme: "light" });
    await until(() => b.called("plugin:event|emit").some((c) => c.args.event === "theme-changed"), 5000, "theme-changed");
    await new Promise((r) => setTimeout(r, 200));
    const themes = () => b.called("plugin:event|emit").filter((c) => c.args.event === "theme-changed");
    assert.equal(themes().length, 1);
    assert.deepEqual(themes()[0].args.payload, { theme: "light" });
    await w.page.getByText("Top-center of screen").waitFor();
    await w.page.getByRole("button", { name: /Notch Mode/ }).click();
    await until(() => b.called("plugin:event|emit").some((c) => c.args.event === "window-style-changed"), 5000, "style");
    assert.deepEqual(lastArgs("set_notch_mode"), { enabled: true });
    assert.equal(await w.page.evaluate(() => localStorage.getItem("window_style")), "notch");
    await w.page.getByRole("button", { name: /Dark/ }).click();
    await until(async () => (await w.page.evaluate(() => document.documentElement.className)).includes("dark"), 5000, "dark");
    // Another tab, close, and reopen on "about": the requested tab wins.
    await w.page.locator("[data-tab-button=calendar]").click();
    await w.page.locator(".settings-tab[data-tab=calendar]").getByText("Coming Soon").waitFor();
    await w.page.getByRole("button", { name: "Close" }).first().click();
    await until(async () => (await w.page.locator(".settings-dialog").count()) === 0, 5000, "closed");
    b.answer("get_update_channel", "stable");
    const loads = b.called("get_auto_delete_days").length;
    await h.emit("open-settings-modal", { tab: "about" });
    await w.page.locator(".settings-tab[data-tab=about]").waitFor();
    await h.emit("open-settings-modal", { tab: "nonsense" });
    await w.page.locator(".settings-tab[data-tab=general]").waitFor();
    // The dialog loads its settings as it opens: the test ends once they have landed, so that none
    // of this window's reads reaches the bridge during the next test and counts as its window's.
    await until(() => b.called("get_auto_delete_days").length > loads, 5000, "the reopened dialog's reads");
  });

  it("General: a switch the user changes before its stored value arrives keeps the user's value", async () => {
    const b = h.bridge!;
    let answer: (v: boolean) => void = () => {};
    b.answer("get_keep_audio_files", true);
    b.answer("get_auto_delete_enabled", () => new Promise<boolean>((r) => (answer = r)));
    b.answer("get_auto_delete_days", 30);
    b.answer("set_auto_delete_enabled", null);
    const asked = b.called("get_auto_delete_enabled").length;
    const days = b.called("get_auto_delete_days").length;
    const w = await openSettings("general");
    await until(() => b.called("get_auto_delete_enabled").length === asked + 1, 5000, "load asked");
    await sw(w, "Auto-delete recordings").click();
    await until(() => lastArgs("set_auto_delete_enabled")?.enabled === true, 5000, "set sent");
    answer(false); // read before the change reached the store
    await until(() => b.called("get_auto_delete_days").length === days + 1, 5000, "load done");
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await checked(w, "Auto-delete recordings"), true);
    await select(w, "Delete after").waitFor();
  });
});
