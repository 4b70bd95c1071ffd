import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { filterRecordings, groupRecordings, timeOfDay, durationLabel, emptyState } from "../../src/dashboard/list-logic";
import { formatClock, placeholderRecording, type Recording } from "../../src/dashboard/recording";
import { notesFileContent, notesFromFile } from "../../src/dashboard/detail/notes";
import { addLiveLine, hasUsableTranscript, parseTranscript, transcriptForPrompt } from "../../src/dashboard/detail/transcript";

// A fixed clock: Tuesday 15 December 2026, 10:00 local time.
const NOW = new Date(2026, 11, 15, 10, 0, 0);
const at = (days: number, h = 10, m = 0) => new Date(2026, 11, 15 + days, h, m).toISOString();
const rec = (id: string, created_at: string, extra: Partial<Recording> = {}): Recording => ({
  ...placeholderRecording(id),
  created_at,
  title: id,
  ...extra,
});

describe("dashboard lists", () => {
  const list = [
    rec("today-early", at(0, 0, 0)),
    rec("yesterday-late", at(-1, 23, 59)),
    rec("six-days", at(-6)),
    rec("eight-days", at(-8), { is_favorite: true }),
    rec("forty-days", at(-40)),
    rec("seventy-days", at(-70)),
  ];
  const ids = (l: Recording[]) => l.map((r) => r.id);

  it("filters by time around local midnight: week leaves today out, month starts 7 days back", () => {
    assert.deepEqual(ids(filterRecordings(list, "recordings", "today", NOW)), ["today-early"]);
    assert.deepEqual(ids(filterRecordings(list, "recordings", "week", NOW)), ["yesterday-late", "six-days"]);
    assert.deepEqual(ids(filterRecordings(list, "recordings", "month", NOW)), ["eight-days"]);
    assert.equal(filterRecordings(list, "recordings", "all", NOW).length, list.length);
    assert.deepEqual(ids(filterRecordings(list, "favorites", "all", NOW)), ["eight-days"]);
    assert.deepEqual(ids(filterRecordings(list, "favorites", "today", NOW)), []);
  });

  it("groups by period, fixed groups first, months as they first occur", () => {
    const groups = groupRecordings(list, NOW);
    assert.deepEqual(
      groups.map((g) => [g.name, ids(g.items)]),
      [
        ["Today", ["today-early"]],
        ["Yesterday", ["yesterday-late"]],
        ["This Week", ["six-days"]],
        ["This Month", ["eight-days"]],
        ["November 2026", ["forty-days"]],
        ["October 2026", ["seventy-days"]],
      ],
    );
    // Old search hits listed before newer ones keep their first-occurrence order.
    const months = groupRecordings([list[5], list[4], list[0]], NOW).map((g) => g.name);
    assert.deepEqual(months, ["Today", "October 2026", "November 2026"]);
  });

  it("writes row and clock texts", () => {
    assert.equal(timeOfDay(new Date(2026, 0, 1, 15, 5).toISOString()), "3:05 PM");
    assert.equal(timeOfDay(new Date(2026, 0, 1, 0, 7).toISOString()), "12:07 AM");
    assert.equal(durationLabel(45), "0 min");
    assert.equal(durationLabel(0), null);
    assert.equal(durationLabel(null), null);
    assert.equal(formatClock(75 * 60 + 3), "75:03");
    assert.equal(emptyState("favorites", "x", true, "today")[0], "No favorite recordings yet");
    assert.deepEqual(emptyState("recordings", "", true, "week"), ["No recordings from last week", "Your recordings from other time periods are still available", true]);
  });
});

describe("recording detail text", () => {
  it("parses stored transcripts: labelled lines carry their source, others stay whole", () => {
    const lines = parseTranscript("[Mic] hello there\n\n[System]   the answer\nplain words\n[Mic]\n", 1000);
    assert.deepEqual(
      lines.map((l) => [l.source, l.text]),
      [["mic", "hello there"], ["speaker", "the answer"], ["other", "plain words"], ["other", "[Mic]"]],
    );
    assert.deepEqual(lines.map((l) => l.timestamp), [1000, 1001, 1002, 1003]);
    assert.ok(hasUsableTranscript(lines));
    assert.ok(!hasUsableTranscript(parseTranscript("plain only")));
    assert.ok(!hasUsableTranscript(parseTranscript("[System] Transcription server connected")));
    assert.equal(transcriptForPrompt(lines.slice(0, 3)), "[mic] hello there\n[speaker] the answer\n[other] plain words");
  });

  it("adds live lines without repeats and keeps the newest 1500", () => {
    let lines = addLiveLine([], "a", "mic");
    lines = addLiveLine(lines, "a", "mic");
    assert.equal(lines.length, 1);
    lines = addLiveLine(lines, "a", "speaker");
    assert.equal(lines.length, 2);
    for (let i = 0; i < 1500; i++) lines = addLiveLine(lines, `l${i}`, "mic");
    assert.equal(lines.length, 1500);
    assert.equal(lines[0].text, "l0");
    assert.equal(lines[1499].text, "l1499");
  });

  it("reads a saved notes file back as its notes, so saving again adds no heading", () => {
    const file = notesFileContent("Standup", "- item\n# not a heading of ours");
    assert.equal(file, "# Standup\n\n- item\n# not a heading of ours");
    assert.equal(notesFromFile(file), "- item\n# not a heading of ours");
    assert.equal(notesFromFile(notesFileContent("T", notesFromFile(file))), "- item\n# not a heading of ours");
    assert.equal(notesFromFile("no heading"), "no heading");
  });
});
