import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { appendEntry, ENTRY_LIMIT, entriesFromFile, hasContent, shownEntries, TranscriptEntries } from "../../src/windows/transcript-entries";
import { applyEdit } from "../../src/windows/MarkdownEditor";
import { addLiveLine } from "../../src/dashboard/detail/transcript";
import { words } from "../../src/ui/words";

describe("live transcript entries", () => {
  it("reads labelled and unlabelled file lines", () => {
    const e = entriesFromFile("[Mic]   hello there\n\nno label here\n[System] hi", 1000);
    assert.deepEqual(
      e.map((x) => [x.source, x.text, x.timestamp]),
      [
        ["mic", "hello there", 1000],
        ["unknown", "no label here", 1001],
        ["system", "hi", 1002],
      ],
    );
  });

  it("keeps the newest 1500, shows duplicates once and does not count the server's greeting", () => {
    let list = Array.from({ length: ENTRY_LIMIT }, (_, i) => ({ text: `t${i}`, source: "mic", timestamp: i, is_final: true }));
    list = appendEntry(list, { text: "new", source: "speaker", timestamp: 99999, is_final: true });
    assert.equal(list.length, ENTRY_LIMIT);
    assert.equal(list[0].text, "t1");
    assert.equal(list.at(-1)!.text, "new");
    const dup = [
      { text: "a", source: "mic", timestamp: 1, is_final: true },
      { text: "a", source: "speaker", timestamp: 1, is_final: true },
      { text: "a", source: "mic", timestamp: 2, is_final: true },
    ];
    assert.deepEqual(shownEntries(dup).map((e) => [e.source, e.timestamp]), [["mic", 1], ["mic", 2]]);
    assert.equal(hasContent([{ text: "Transcription server connected", source: "system", timestamp: 1, is_final: true }]), false);
    assert.equal(hasContent([{ text: "words", source: "other", timestamp: 1, is_final: true }]), false);
    assert.equal(hasContent([{ text: "words", source: "mic", timestamp: 1, is_final: true }]), true);
  });

  it("keeps up the shown entries as results come: the same as shown anew, past the limit and with repeats", () => {
    const t = new TranscriptEntries();
    // A file longer than the limit, whose lines repeat: the newest 1500 are kept.
    t.replace(Array.from({ length: ENTRY_LIMIT + 5 }, (_, i) => ({ text: `f${i % 700}`, source: "mic", timestamp: i % 700, is_final: true })));
    assert.equal(t.entries.length, ENTRY_LIMIT);
    assert.deepEqual(t.shown, shownEntries(t.entries));
    for (let i = 0; i < 2 * ENTRY_LIMIT; i++) {
      // Every third result is one delivered again, 400 results later.
      const n = i % 3 === 0 ? i - 400 : i;
      const before = t.shown;
      const changed = t.append({ text: `l${n}`, source: "mic", timestamp: n, is_final: true });
      assert.deepEqual(t.shown, shownEntries(t.entries), `after result ${i}`);
      assert.equal(changed, t.shown !== before);
    }
    assert.equal(t.append({ text: "Transcription server connected", source: "system", timestamp: 1, is_final: true }), false);
  });

  it("takes the service's greeting into neither live view; other messages of the service stay", () => {
    const greeting = { text: "Transcription server connected", source: "system", timestamp: 5, is_final: true };
    const other = { text: "words", source: "system", timestamp: 6, is_final: false };
    assert.deepEqual(appendEntry(appendEntry([], greeting), other).map((e) => e.text), ["words"]);
    assert.deepEqual(addLiveLine(addLiveLine([], greeting.text, greeting.source), other.text, other.source).map((l) => l.text), ["words"]);
    // The same words spoken into the microphone are speech.
    assert.equal(appendEntry([], { ...greeting, source: "mic" }).length, 1);
    assert.equal(addLiveLine([], greeting.text, "speaker").length, 1);
  });
});

describe("a live line's words", () => {
  it("are the whole text again, each word with the spaces after it (those before the first alone)", () => {
    for (const [text, want] of [
      ["we agreed on the plan", ["we ", "agreed ", "on ", "the ", "plan"]],
      ["  two  spaces\tand a tab ", ["  ", "two  ", "spaces\t", "and ", "a ", "tab "]],
      ["1:05:09\u202fPM", ["1:05:09\u202f", "PM"]],
      ["one", ["one"]],
      ["", [""]],
    ] as const) {
      assert.deepEqual(words(text), want, JSON.stringify(text));
      assert.equal(words(text).join(""), text);
    }
  });
});

describe("notes editor toolbar", () => {
  it("wraps the selection or starts its line", () => {
    assert.deepEqual(applyEdit("say hi now", 4, 6, { wrap: ["**", "**"] }), { text: "say **hi** now", caret: 10 });
    assert.deepEqual(applyEdit("one\ntwo", 5, 5, { prefix: "- " }), { text: "one\n- two", caret: 7 });
  });
});
