import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { Harness, scripted, until } from "../support/harness";
import { alertsWithUpdateCard, checked, openSettings as open, select, sw } from "../support/settings";

let h: Harness;

const openSettings = (...a: [string, Record<string, unknown>?, Record<string, string>?]) => open(h, ...a);
const lastArgs = (cmd: string) => h.bridge!.called(cmd).at(-1)?.args;
const status = (state: string, message: string | null = null, waitingS = 0) => ({ state, message, waitingS });
const SIGNED_IN = status("signed_in");

describe("settings dialog", scripted, () => {
  // Inside the suite: where it is skipped (against the real bridge), no browser is started.
  before(async () => (h = await Harness.open()));
  after(async () => h?.close());
  afterEach(async () => h?.closeWindows());
  it("Account: an empty workspace list offers a retry, and a stored workspace not listed is replaced", async () => {
    const b = h.bridge!;
    let lists: unknown[][] = [[], [{ id: "1", name: "Team A", segment_identifier: "team-a" }, { id: "2", name: "Team B", segment_identifier: "team-b" }]];
    b.answer("get_auth_status", SIGNED_IN).answer("get_workspaces", () => lists.shift() ?? []);
    const w = await openSettings("account", { tab: "account" }, { selected_workspace: "gone" });
    await w.page.getByText(/^No workspaces found\. You may need to create one at/).waitFor();
    await w.page.getByRole("button", { name: "Retry" }).click();
    await until(async () => (await select(w, "Workspace").count()) === 1, 5000, "workspaces");
    assert.equal(await select(w, "Workspace").inputValue(), "team-a");
    assert.equal(await w.page.evaluate(() => localStorage.getItem("selected_workspace")), "team-a");
    assert.deepEqual(lastArgs("get_workspaces"), { useStaging: false });
    await sw(w, "Auto Upload").click();
    assert.equal(await w.page.evaluate(() => localStorage.getItem("auto_upload")), "true");
    b.answer("logout", null);
    await w.page.getByRole("button", { name: "Logout" }).click();
    await w.page.getByRole("button", { name: "Use access token instead" }).click();
    const input = w.page.getByPlaceholder("Access token...");
    await input.fill("   ");
    await input.press("Enter");
    await until(() => w.dialogs.includes("Please enter an access token"), 5000, "alert");
    assert.equal(b.called("save_access_token_directly").length, 0);
  });

  it("Account: a pasted token counts as logged in only once the workspace service accepts it; an ended sign-in says so", async () => {
    const b = h.bridge!;
    let accept = false;
    let release = () => {};
    b.answer("get_auth_status", () => status(accept ? "signed_in" : "signed_out"))
      .answer("save_access_token_directly", null)
      .answer("logout", null)
      .answer("get_workspaces", async () => {
        await new Promise<void>((r) => (release = r));
        if (!accept) throw new Error("Invalid token");
        return [{ id: "1", name: "Team A", segment_identifier: "team-a" }];
      });
    const logouts = b.called("logout").length;
    const w = await openSettings("account", { tab: "account" });
    await w.page.getByRole("button", { name: "Use access token instead" }).click();
    const input = w.page.getByPlaceholder("Access token...");
    for (const accepted of [false, true]) {
      accept = accepted;
      await input.fill(accepted ? "good-token" : "bad-token");
      await input.press("Enter");
      // While the token is checked nothing says logged in.
      await w.page.getByRole("button", { name: "Checking..." }).waitFor();
      assert.equal(await w.page.locator("[data-signed-in=true]").count(), 0, "logged in before the check");
      release();
      if (accepted) break;
      await until(() => w.dialogs.length === 1, 5000, "alert");
      assert.equal(
        w.dialogs[0],
        "Not logged in: the access token could not be checked with your Ostrel workspace (Invalid token). Check the token and your internet connection, then try again.",
      );
      assert.equal(b.called("logout").length, logouts + 1, "the token that was not accepted is removed");
      assert.equal(await w.page.locator("[data-signed-in=false]").count(), 1);
    }
    await w.page.locator("[data-signed-in=true]").getByText("✓ Logged in").waitFor();
    assert.equal(w.dialogs.length, 1);

    // A sign-in whose window was closed: back to Login, with a line that says the sign-in did not finish.
    b.answer("start_auth_flow", "https://idp.example/auth");
    accept = false;
    await w.page.getByRole("button", { name: "Logout" }).click();
    await w.page.locator("[data-signed-in=false]").getByRole("button", { name: "Login", exact: true }).click();
    await w.page.getByRole("button", { name: "Opening login window..." }).waitFor();
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await w.page.getByText("Not logged in: the sign-in did not finish. Choose Login to try again.").waitFor();
    await w.page.locator("[data-signed-in=false]").getByRole("button", { name: "Login", exact: true }).waitFor();
  });

  it("Account: a renewal that waits for the sign-in service is no sign-out; an ended session says why", async () => {
    const b = h.bridge!;
    const waiting = "Renewing your sign-in: the Ostrel sign-in service has not answered yet (35 s). You are still logged in.";
    let st = status("renewing", waiting, 35);
    b.answer("get_auth_status", () => st)
      .answer("get_workspaces", [{ id: "1", name: "Team A", segment_identifier: "team-a" }])
      .answer("logout", null);
    const loads = b.called("get_workspaces").length;
    const w = await openSettings("account", { tab: "account" });
    const renewing = w.page.locator("[data-signed-in=renewing]");
    await renewing.getByText("Renewing your sign-in...").waitFor();
    await renewing.getByText(waiting).waitFor();
    assert.equal(await w.page.getByRole("button", { name: "Login", exact: true }).count(), 0, "shown as signed out");
    // Asked again until the renewal is answered.
    const asked = b.called("get_auth_status").length;
    await until(() => b.called("get_auth_status").length > asked, 5000, "asked again");
    st = SIGNED_IN;
    await w.page.locator("[data-signed-in=true]").getByText("✓ Logged in").waitFor();
    assert.equal(b.called("get_workspaces").length, loads + 1, "workspaces loaded once signed in");

    // A renewal that failed without ending the sign-in: still logged in, with a retry.
    const reopen = async () => {
      await w.page.locator("[data-tab-button=general]").click();
      await w.page.locator("[data-tab-button=account]").click();
    };
    st = status("unavailable", "Your sign-in could not be renewed just now (Token refresh failed: Request failed).");
    await reopen();
    const unavailable = w.page.locator("[data-signed-in=unavailable]");
    await unavailable.getByText("Logged in, but the sign-in could not be renewed").waitFor();
    st = SIGNED_IN;
    await unavailable.getByRole("button", { name: "Retry" }).click();
    await w.page.locator("[data-signed-in=true]").waitFor();

    // A session the sign-in service ended: Login, with the reason under it.
    const ended = "Your Ostrel session has ended: the sign-in service refused to renew it. Log in again.";
    st = status("ended", ended);
    await reopen();
    const out = w.page.locator("[data-signed-in=false]");
    await out.getByRole("button", { name: "Login", exact: true }).waitFor();
    await out.getByText(ended).waitFor();
  });

  it("About: a refused update says plainly that it was not installed and why, with no progress left behind", async () => {
    const b = h.bridge!;
    b.answer("get_update_channel", "stable")
      .answer("check_for_update", { available: true, version: "0.2.0", notes: "Better", date: null })
      .answer("fetch_release_notes", "Better")
      .answer("plugin:updater|check", { rid: 5, version: "0.2.0" })
      .answer("plugin:updater|download_and_install", async () => {
        b.emit("updater-download", { rid: 5, event: "Started", data: { contentLength: 3000 } });
        b.emit("updater-download", { rid: 5, event: "Progress", data: { chunkLength: 3000 } });
        b.emit("updater-download", { rid: 5, event: "Finished" });
        await new Promise((r) => setTimeout(r, 100));
        throw new Error("Update signature verification failed: the signature does not match the update package");
      });
    const w = await openSettings("about", { tab: "about", checkUpdates: true }, { devMode: "true" });
    await w.page.locator("[data-update='0.2.0']").waitFor();
    await w.page.getByRole("dialog", { name: "Release notes" }).getByRole("button", { name: "Later" }).click();
    const alerts = await alertsWithUpdateCard(w);
    await w.page.locator("[data-update]").getByRole("button", { name: "Install Update" }).click();
    await until(async () => (await alerts()).length === 1, 8000, "alert");
    const [{ text, card }] = await alerts();
    assert.equal(text, "The update was not installed: it is not signed by Ostrel's update key, so it may not be genuine.");
    assert.doesNotMatch(card, /Downloading|Installing|Updating|%/);
    assert.match(card, /Update Available!/);
  });

  it("About: a check finds an update, the install shows progress with an unknown size and relaunches", async () => {
    const b = h.bridge!;
    b.answer("get_update_channel", "stable")
      .answer("check_for_update", { available: true, version: "0.2.0", notes: "Better", date: null })
      .answer("fetch_release_notes", "Better")
      .answer("plugin:updater|check", { rid: 4, version: "0.2.0" })
      .answer("plugin:process|restart", null)
      .answer("plugin:updater|download_and_install", async () => {
        b.emit("updater-download", { rid: 4, event: "Started", data: { contentLength: null } });
        for (let i = 0; i < 3; i++) b.emit("updater-download", { rid: 4, event: "Progress", data: { chunkLength: 1000 } });
        await new Promise((r) => setTimeout(r, 300));
        b.emit("updater-download", { rid: 4, event: "Finished" });
        await new Promise((r) => setTimeout(r, 100));
        return null;
      })
      .fail("set_update_channel", "settings locked");
    const w = await openSettings("about", { tab: "about", checkUpdates: true }, { devMode: "true" });
    await w.page.locator("[data-update='0.2.0']").waitFor();
    await w.page.getByRole("dialog", { name: "Release notes" }).waitFor();
    await w.page.getByRole("dialog", { name: "Release notes" }).getByRole("button", { name: "Later" }).click();
    await sw(w, "Beta Updates").click();
    await until(() => w.console.some((m) => m.startsWith("Failed to set update channel:")), 5000, "beta failure");
    assert.equal(await checked(w, "Beta Updates"), false);
    await w.page.locator("[data-update]").getByRole("button", { name: "Install Update" }).click();
    await until(() => b.called("plugin:process|restart", "dashboard").length === 1, 8000, "relaunch");
    const log = await w.page.locator("[data-debug-log]").innerText();
    assert.match(log, /Download started: 0\.0 MB total/);
    assert.doesNotMatch(log, /Download progress:/, "an unknown total reports 0% for every chunk");
    assert.match(log, /Download finished, installing/);
    assert.deepEqual(lastArgs("plugin:updater|download_and_install"), { rid: 4 });
    const pending = await w.page.evaluate(() => [localStorage.getItem("update_pending_restart"), localStorage.getItem("update_pending_version")]);
    assert.deepEqual(pending, ["true", "0.2.0"]);
    // The debug log keeps its last 101 lines.
    b.answer("check_meeting_now", { is_active: false });
    for (let i = 0; i < 50; i++) await w.page.getByRole("button", { name: "Test Meeting Detection" }).click();
    await until(async () => (await w.page.locator("[data-debug-log] > div:not(:empty)").count()) === 101, 20000, "101 lines");
  });
});

