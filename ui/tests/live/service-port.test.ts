// A recording started while another program holds the transcription service's port 8765: the bar
// and the dashboard say why it has no transcript instead of waiting for one, and once the port is
// free the next recording's start binds it and that recording is transcribed. Its own bridge
// program, whose service has not started yet.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, it } from "node:test";
import type { Harness } from "../support/harness";
import { liveSkip, openBar, openLiveBridge, startFromBar, stopFromBar, toneFile, untilRecognised } from "../support/live";
import type { PulseServer } from "../support/pulse";
import { SEEN } from "../support/settings";

const lines = (text: string) => text.split("\n").filter((l) => l !== "");

describe("a recording whose transcription service cannot start", { skip: liveSkip }, () => {
  let h: Harness;
  let pulse: PulseServer;
  let holder: net.Server | null = null;
  before(async () => {
    // The port may still be held by the bridge of the test before this one while it ends: wait for
    // it to be free (at most 60 s), then hold it.
    for (let tries = 0; ; tries++) {
      const server = net.createServer((s) => s.destroy());
      try {
        await new Promise<void>((resolve, reject) => server.once("error", reject).listen(8765, "127.0.0.1", resolve));
        holder = server;
        break;
      } catch (e) {
        if ((e as NodeJS.ErrnoException).code !== "EADDRINUSE" || tries >= 300) throw e;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
    ({ h, pulse } = await openLiveBridge());
    pulse.play("micsink", await toneFile(pulse));
  });
  after(async () => {
    await h?.invoke("stop_recording").catch(() => {});
    await h?.close();
    await pulse?.stop();
    holder?.close();
  });

  it("says so in the bar and the dashboard, and the next start serves once the port is free", async () => {
    const dash = await h.openWindow("dashboard", { ...SEEN, last_app_version: "0.1.38" }, { width: 900, height: 650 });
    const w = await openBar(h);
    const id = await startFromBar(h, w);
    await w.page.getByRole("alert").getByText("No transcription", { exact: true }).waitFor({ timeout: 30000 });
    const live = dash.page.locator(`.recording-detail[data-id="${id}"][data-mode="live"]`);
    await live.waitFor({ timeout: 10000 });
    const why = "the transcription service could not start (cannot listen on 127.0.0.1:8765: Address already in use)";
    await live.locator("[data-empty-transcript]").getByText(`No transcript: ${why}`, { exact: true }).waitFor({ timeout: 10000 });
    await live.locator(".recording-problems").getByText(`No transcription: ${why}.`, { exact: true }).waitFor();
    assert.equal(await dash.page.getByText("Waiting for transcript...").count(), 0);
    await stopFromBar(h, w, id);

    await new Promise<void>((resolve) => holder!.close(() => resolve()));
    holder = null;
    const next = await startFromBar(h, w);
    await untilRecognised(
      async () => lines(await h.invoke<string>("load_recording_transcript_file", { recordingId: next })).length >= 1,
      "a transcript line of the next recording",
    );
    assert.equal(await w.page.getByRole("alert").getByText("No transcription", { exact: true }).count(), 0);
    await stopFromBar(h, w, next);
  });
});
