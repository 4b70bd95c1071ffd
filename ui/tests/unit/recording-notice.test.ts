import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { RecordingNotice } from "../../src/ipc/commands";
import { noticeSentence } from "../../src/dashboard/detail/ProblemBanner";

describe("a stopped recording's notice", () => {
  it("says plainly when no audio was kept", () => {
    const n = (kind: RecordingNotice["kind"], kept: number, error: string | null = null): RecordingNotice => ({
      kind,
      error,
      kept_seconds: kept,
      recorded_seconds: kind === "recovered" ? null : 12,
    });
    const cases: [RecordingNotice, string][] = [
      [n("recovered", 75), "Recovered after the program ended unexpectedly: 1 min 15 s of audio were kept."],
      [n("recovered", 0), "Recovered after the program ended unexpectedly: no audio was kept."],
      [n("no_audio", 0), "No audio was kept: the recording's files were removed or hold no sound."],
      [
        n("save_failed", 4, "No space left on device"),
        "Saving failed: No space left on device. Only 4 s of 12 s were kept.",
      ],
      [n("save_failed", 0, "No space left on device"), "Saving failed: No space left on device. No audio was kept."],
    ];
    for (const [notice, sentence] of cases) assert.equal(noticeSentence(notice), sentence);
  });
});
