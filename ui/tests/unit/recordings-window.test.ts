import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { clock, fileLines, monthRange, rowLines, timeAgo } from "../../src/windows/recordings-logic";

describe("Recent Recordings texts", () => {
  it("words the time since creation", () => {
    const now = new Date(2026, 11, 15, 12, 0, 0);
    const minutes = (m: number) => new Date(now.getTime() - m * 60000);
    const cases: Array<[Date, string]> = [
      [minutes(0.2), "less than a minute ago"],
      [minutes(1), "1 minute ago"],
      [minutes(44), "44 minutes ago"],
      [minutes(45), "about 1 hour ago"],
      [minutes(89), "about 1 hour ago"],
      [minutes(90), "about 2 hours ago"],
      [minutes(1439), "about 24 hours ago"],
      [minutes(1440), "1 day ago"],
      [minutes(2519), "1 day ago"],
      [minutes(2520), "2 days ago"],
      [minutes(43199), "30 days ago"],
      [minutes(43200), "about 1 month ago"],
      [minutes(86399), "about 2 months ago"],
      [new Date(2026, 8, 15, 12), "3 months ago"],
      [new Date(2025, 10, 15, 12), "about 1 year ago"],
      [new Date(2024, 7, 15, 12), "over 2 years ago"],
      [new Date(2024, 2, 1, 12), "almost 3 years ago"],
      [new Date(now.getTime() + 5 * 60000), "in 5 minutes"],
    ];
    for (const [d, want] of cases) assert.equal(timeAgo(d, now), want, d.toString());
  });

  it("pages by calendar month and formats the clock", () => {
    const r = monthRange(1, new Date(2026, 0, 20, 10));
    assert.equal(new Date(r.start).getTime(), new Date(2025, 11, 1).getTime());
    assert.equal(new Date(r.end).getTime(), new Date(2026, 0, 1).getTime() - 1);
    assert.match(r.start, /\.\d{3}Z$/);
    assert.deepEqual([clock(65), clock(3600 + 65), clock(0)], ["1:05", "1:01:05", "0:00"]);
  });

  it("labels a row's transcript in both its forms, and a transcript file", () => {
    // Rows hold the transcript file's bracket form as the recorder writes it, and the colon form.
    assert.deepEqual(rowLines("[Mic] hi\n[System] there\nMic: yes\nSpeaker:  ok\nYou:\n[Mic]").map((l) => [l.source, l.text]), [
      ["mic", "hi"],
      ["speaker", "there"],
      ["mic", "yes"],
      ["speaker", "ok"],
      ["other", "You:"],
      ["other", "[Mic]"],
    ]);
    assert.deepEqual(fileLines("[Mic] hi\n[System] there\nplain").map((l) => l.source), ["mic", "speaker", "other"]);
  });
});
