import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { downloadAndInstall, DownloadMeter } from "../../src/settings/update-install";
import { FakeIpc } from "../support/fake-ipc";

describe("update download", () => {
  // The download's events travel apart from the command's answer: with the test bridge they can
  // arrive after it, and the meter still takes them.
  it("takes the steps that come after the answer, and gives up waiting for them in time", async () => {
    const bus = new FakeIpc("settings");
    const lines: string[] = [];
    const meter = new DownloadMeter(() => {}, (l) => lines.push(l));
    const step = (event: string, data?: unknown, rid = 7) => bus.fire("updater-download", { rid, event, data });
    bus.answer("plugin:updater|download_and_install", () => {
      step("Started", { contentLength: 3 * 1024 * 1024 });
      step("Progress", { chunkLength: 1024 * 1024 }, 6); // another download's step: not counted
      setTimeout(() => {
        for (let i = 0; i < 3; i++) step("Progress", { chunkLength: 1024 * 1024 });
        step("Finished");
      }, 50);
      return null;
    });
    await downloadAndInstall({ rid: 7, version: "0.2.0" }, meter);
    assert.deepEqual(lines, [
      "Download started: 3.0 MB total",
      "Download progress: 33% (1.0 MB)",
      "Download progress: 67% (2.0 MB)",
      "Download progress: 100% (3.0 MB)",
      "Download finished, installing...",
    ]);
    // Without its "Finished" the install goes on after the wait.
    bus.answer("plugin:updater|download_and_install", () => null);
    const t = Date.now();
    await downloadAndInstall({ rid: 8, version: "0.2.0" }, meter);
    assert.ok(Date.now() - t < 3000);
  });
});
