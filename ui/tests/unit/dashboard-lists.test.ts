import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { filterRecordings, groupRecordings, rowTime, timeOfDay, durationLabel, emptyState } from "../../src/dashboard/list-logic";
import { askFirstPage, layout, loadNext, pastFilter, takeFirstPage, visibleItems, PAGE_SIZE, ROW_HEIGHT, type Invoke } from "../../src/dashboard/list-source";
import { formatClock, placeholderRecording, type Recording, type RecordingSummary } from "../../src/dashboard/recording";
import { notesFileContent, notesFromFile } from "../../src/dashboard/detail/notes";
import { addLiveLine, hasUsableTranscript, LineStore, parseTranscript, transcriptForPrompt } from "../../src/dashboard/detail/transcript";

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
  const ids = (l: RecordingSummary[]) => l.map((r) => r.id);

  it("filters by time around local midnight: each filter runs from its start up to tomorrow", () => {
    const later = [rec("tomorrow", at(1, 0, 0)), ...list];
    assert.deepEqual(ids(filterRecordings(later, "recordings", "today", NOW)), ["today-early"]);
    assert.deepEqual(ids(filterRecordings(later, "recordings", "week", NOW)), ["today-early", "yesterday-late", "six-days"]);
    assert.deepEqual(ids(filterRecordings(later, "recordings", "month", NOW)), ["today-early", "yesterday-late", "six-days", "eight-days"]);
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
    // Rows past yesterday carry their date, with the year when it is not this one.
    assert.equal(rowTime(at(0, 9, 5), "Today", NOW), "9:05 AM");
    assert.equal(rowTime(at(-1, 23, 59), "Yesterday", NOW), "11:59 PM");
    assert.equal(rowTime(at(-6, 15, 0), "This Week", NOW), "Dec 9, 3:00 PM");
    assert.equal(rowTime(new Date(2025, 2, 3, 9).toISOString(), "March 2025", NOW), "Mar 3, 2025, 9:00 AM");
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
    let lines = addLiveLine([], "a", "mic", 1234);
    // A live line keeps when it was heard; a stored one has no time.
    assert.equal(lines[0].heardAt, 1234);
    assert.equal(parseTranscript("[Mic] x")[0].heardAt, undefined);
    lines = addLiveLine(lines, "a", "mic");
    assert.equal(lines.length, 1);
    lines = addLiveLine(lines, "a", "speaker");
    assert.equal(lines.length, 2);
    // The same words said again by the service are a line; the same result delivered twice is not.
    lines = addLiveLine(lines, "a", "speaker", 1, 9000);
    lines = addLiveLine(lines, "a", "speaker", 2, 9000);
    assert.equal(lines.length, 3);
    lines = addLiveLine(lines, "a", "speaker", 3, 9500);
    assert.equal(lines.length, 4);
    for (let i = 0; i < 1500; i++) lines = addLiveLine(lines, `l${i}`, "mic");
    assert.equal(lines.length, 1500);
    assert.equal(lines[0].text, "l0");
    assert.equal(lines[1499].text, "l1499");
  });

  it("takes a burst of live results as one list a frame, the lines the same as added one by one", () => {
    const frames: (() => void)[] = [];
    const raf = globalThis.requestAnimationFrame;
    globalThis.requestAnimationFrame = (fn) => frames.push(() => fn(0));
    try {
      const store = new LineStore();
      let heard = 0;
      store.subscribe(() => heard++);
      const results = Array.from({ length: 1700 }, (_, i) => [i % 7 === 3 ? "again" : `w${i >> 1}`, i % 2 ? "speaker" : "mic"] as const);
      let oneByOne: ReturnType<typeof addLiveLine> = [];
      for (const [text, source] of results) {
        store.append(text, source, 5);
        oneByOne = addLiveLine(oneByOne, text, source, 5);
      }
      assert.equal(frames.length, 1);
      assert.equal(heard, 0);
      frames.shift()!();
      assert.equal(heard, 1);
      assert.deepEqual(store.lines, oneByOne);
      assert.equal(store.lines.length, 1500);
      // A reader between frames sees what came; a change of recording drops what waits.
      store.append("late", "mic");
      assert.equal(store.lines.at(-1)!.text, "late");
      store.append("dropped", "mic");
      store.clear();
      frames.forEach((f) => f());
      assert.deepEqual(store.lines, []);
      // More than two lists' worth between frames (a window out of sight), each result twice:
      // the repeats are dropped as one by one, and none of the newest 1,500 lines is lost.
      oneByOne = [];
      for (let i = 0; i < 3200; i++) {
        store.append(`t${i >> 1}`, "mic", 5);
        oneByOne = addLiveLine(oneByOne, `t${i >> 1}`, "mic", 5);
      }
      frames.forEach((f) => f());
      assert.deepEqual(store.lines, oneByOne);
      assert.equal(store.lines.length, 1500);
    } finally {
      globalThis.requestAnimationFrame = raf;
    }
  });

  it("reads a saved notes file back as its notes without adding a heading, and keeps the user's own first heading", () => {
    const file = notesFileContent("Standup", "- item\n# not a heading of ours");
    assert.equal(file, "# Standup\n\n- item\n# not a heading of ours");
    assert.equal(notesFromFile(file, "Standup"), "- item\n# not a heading of ours");
    const again = notesFileContent("Standup", notesFromFile(file, "Standup"));
    assert.equal(notesFromFile(again, "Standup"), "- item\n# not a heading of ours");
    const cases: [text: string, title: string | null, notes: string][] = [
      ["no heading", "Standup", "no heading"],
      // Typed as the first lines of the notes: the user's, whatever the title.
      ["# Agenda\n\n- budget", "Standup", "# Agenda\n\n- budget"],
      ["# Standup notes\n\nx", "Standup", "# Standup notes\n\nx"],
      ["# Standup\r\n\r\nx", "Standup", "# Standup\r\n\r\nx"],
      ["# Standup\n\r\nx", "Standup", "x"],
      ["# Standup\n", "Standup", ""],
      // Without the title nothing is known to be ours.
      ["# Standup\n\nx", null, "# Standup\n\nx"],
    ];
    for (const [text, title, notes] of cases)
      assert.equal(notesFromFile(text, title), notes, JSON.stringify([text, title]));
  });
});

describe("paged lists and the window of drawn rows", () => {
  const ids = (l: RecordingSummary[]) => l.map((r) => r.id);
  const library = Array.from({ length: 250 }, (_, i) =>
    rec(`r${i}`, new Date(NOW.getTime() - i * 3_600_000).toISOString(), { is_favorite: i % 50 === 7 }),
  );
  // The native listing and search over `library`, newest first, as the database answers them.
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke: Invoke = async <T,>(cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === "list_recordings") return library.slice(Number(args!.offset), Number(args!.offset) + Number(args!.limit)) as T;
    if (cmd === "get_favorite_recordings") return [...library].reverse().filter((r) => r.is_favorite) as T;
    if (cmd === "search_recordings") return library.slice(Number(args!.offset ?? 0), Number(args!.offset ?? 0) + Number(args!.limit)) as T;
    throw new Error("unexpected " + cmd);
  };

  it("pages through the library by offset until a short page, merging rows a new recording shifted", async () => {
    calls.length = 0;
    let got = await loadNext(invoke, { kind: "all" }, []);
    assert.equal(got.rows.length, PAGE_SIZE);
    // A recording that arrived meanwhile shifts the next page by one: no row comes twice.
    got = await loadNext(invoke, { kind: "all" }, got.rows.slice(0, PAGE_SIZE - 1));
    assert.equal(new Set(ids(got.rows)).size, got.rows.length);
    while (!got.done) got = await loadNext(invoke, { kind: "all" }, got.rows);
    assert.equal(got.rows.length, 250);
    assert.deepEqual(calls.map(([, a]) => a?.offset), [0, 99, 199]);
    // Favourites come whole and newest first; a search asks for each page of rows once, by offset.
    const favs = await loadNext(invoke, { kind: "favorites" }, []);
    assert.deepEqual([favs.done, ids(favs.rows)], [true, ["r7", "r57", "r107", "r157", "r207"]]);
    calls.length = 0;
    const first = await loadNext(invoke, { kind: "search", query: "x" }, []);
    const second = await loadNext(invoke, { kind: "search", query: "x" }, first.rows);
    const third = await loadNext(invoke, { kind: "search", query: "x" }, second.rows);
    assert.deepEqual([first.done, second.done, third.done, third.rows.length], [false, false, true, 250]);
    assert.deepEqual(ids(third.rows), ids(library));
    assert.deepEqual(calls.map(([, a]) => [a?.offset, a?.limit]), [[0, PAGE_SIZE], [100, PAGE_SIZE], [200, PAGE_SIZE]]);
  });

  it("hands a first page asked ahead to one load of that list only", async () => {
    calls.length = 0;
    askFirstPage(invoke, { kind: "favorites" });
    const page = takeFirstPage({ kind: "favorites" });
    assert.deepEqual(ids((await page!).rows), ["r7", "r57", "r107", "r157", "r207"]);
    assert.equal(takeFirstPage({ kind: "favorites" }), null, "taken once");
    // A load of another list drops it, so a later view of the asked list reads afresh.
    askFirstPage(invoke, { kind: "all" });
    assert.equal(takeFirstPage({ kind: "search", query: "x" }), null);
    assert.equal(takeFirstPage({ kind: "all" }), null);
    assert.deepEqual(calls.map(([c]) => c), ["get_favorite_recordings", "list_recordings"]);
  });

  it("knows when a filter's start is passed, and draws only the rows in view", () => {
    assert.equal(pastFilter(library.slice(0, 5), NOW.getTime() - 10 * 3_600_000), false);
    assert.equal(pastFilter(library.slice(0, 12), NOW.getTime() - 10 * 3_600_000), true);
    assert.equal(pastFilter(library, null), false);
    const groups = groupRecordings(library, NOW);
    const { items, height } = layout(groups, new Set(groups.map((g) => g.name)));
    assert.equal(items.length, 250 + groups.length);
    const shown = visibleItems(items, 5000, 500, 0);
    assert.ok(shown.length <= 500 / ROW_HEIGHT + 2, `${shown.length} items drawn`);
    assert.ok(shown[0].top <= 5000 && shown[shown.length - 1].top < 5500);
    assert.equal(visibleItems(items, height + 1000, 500, 0).length, 0);
    // A closed group is its header alone.
    const closed = layout(groups, new Set());
    assert.equal(closed.items.length, groups.length);
  });
});
