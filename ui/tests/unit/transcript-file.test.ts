import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { renderTranscript, rowLines, takeUp, TranscriptFileWriter, type TranscriptionResult } from "../../src/main-window/transcript-file";
import { FakeIpc, tick } from "../support/fake-ipc";

/** A result of a window while the recording runs. */
const r = (text: string, source = "mic"): TranscriptionResult => ({ text, source, timestamp: 1, is_final: false });
/** One of a recording's last results, which the service sends after its stop (and its greeting). */
const last = (text: string, source = "mic"): TranscriptionResult => ({ ...r(text, source), is_final: true });

/**
 * Files as the native side would hold them, written by `save_recording_transcript_file`; `rows`
 * are the recordings' transcripts in the database.
 */
function files(bus: FakeIpc, delays: number[] = [], rows = new Map<string, string>()) {
  const disk = new Map<string, string>();
  let n = 0;
  bus.answer("get_recording_transcript", (a: Record<string, unknown>) => rows.get(a.recordingId as string) ?? null);
  bus.answer("save_recording_transcript_file", async (a: Record<string, unknown>) => {
    await tick(delays[n++] ?? 0);
    disk.set(a.recordingId as string, a.transcript as string);
    return null;
  });
  return disk;
}

describe("transcript file", () => {
  it("labels mic lines Mic and every other source System", () => {
    assert.equal(
      renderTranscript([r("hello"), r("Transcription server connected", "system"), r("<b>hi</b>", "speaker")]),
      "[Mic] hello\n[System] Transcription server connected\n[System] <b>hi</b>",
    );
  });

  it("keeps the lines across a pause, also past a refused start, and starts anew for the next recording", async () => {
    const bus = new FakeIpc();
    const disk = files(bus);
    const w = new TranscriptFileWriter();
    w.follow("recording", "rec_a");
    w.onTranscript(r("one"));
    w.follow("paused", "rec_a");
    w.onTranscript(r("while paused")); // not taken
    // Start pressed while paused: the store shows a start without an id, the native side refuses
    // it, and the next status read finds the paused recording again.
    w.follow("recording", null);
    w.follow("idle", null);
    w.follow("paused", "rec_a");
    w.follow("recording", "rec_a");
    w.onTranscript(r("two", "speaker"));
    await w.idle();
    assert.equal(disk.get("rec_a"), "[Mic] one\n[System] two");
    w.follow("idle", null);
    w.follow("recording", "rec_b");
    w.onTranscript(r("three"));
    await w.idle();
    assert.equal(disk.get("rec_b"), "[Mic] three");
    assert.equal(disk.get("rec_a"), "[Mic] one\n[System] two");
  });

  it("holds results that arrive before the recording's id is known", async () => {
    const bus = new FakeIpc();
    const disk = files(bus);
    const w = new TranscriptFileWriter();
    w.follow("recording", null);
    w.onTranscript(r("early words"));
    assert.equal(bus.called("save_recording_transcript_file").length, 0);
    w.follow("recording", "rec_a");
    w.onTranscript(r("first words"));
    await w.idle();
    assert.equal(disk.get("rec_a"), "[Mic] early words\n[Mic] first words");
  });

  it("writes one at a time so a slow earlier write never replaces a later text", async () => {
    const bus = new FakeIpc();
    const disk = files(bus, [40, 0, 0, 0]);
    const w = new TranscriptFileWriter();
    w.follow("recording", "rec_a");
    await w.idle(); // the row holds nothing yet
    for (const t of ["a", "b", "c", "d"]) w.onTranscript(r(t));
    await w.idle();
    assert.equal(disk.get("rec_a"), "[Mic] a\n[Mic] b\n[Mic] c\n[Mic] d");
    assert.ok(bus.called("save_recording_transcript_file").length <= 2, "pending texts are coalesced");
  });

  it("is idle once the last queued write is answered, without a clock", { timeout: 10_000 }, async (t) => {
    const bus = new FakeIpc();
    const answers: Array<() => void> = [];
    bus.answer("save_recording_transcript_file", () => new Promise((done) => answers.push(() => done(null))));
    bus.answer("get_recording_transcript", null);
    const w = new TranscriptFileWriter();
    await w.idle(); // nothing queued
    w.follow("recording", "rec_a");
    await w.idle(); // the row read
    w.onTranscript(r("a"));
    w.onTranscript(r("b")); // queued behind the first write
    t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] }); // time stands still from here
    let idle = false;
    const drained = w.idle().then(() => (idle = true));
    const settle = () => new Promise((done) => setImmediate(done));
    await settle();
    answers.shift()!();
    await settle();
    assert.equal(idle, false, "the second write is still out");
    assert.equal(answers.length, 1);
    answers.shift()!();
    await drained;
    assert.equal(bus.called("save_recording_transcript_file").length, 2);
  });

  it("keeps writing the stopped recording's late results until the next recording starts", async () => {
    const bus = new FakeIpc();
    const disk = files(bus);
    const w = new TranscriptFileWriter();
    w.follow("recording", "rec_a");
    w.onTranscript(r("one"));
    w.follow("idle", null); // "recording-stopped", then "session-stopped"
    w.onTranscript(last("last words", "speaker"));
    w.follow("recording", null); // the next start, its id not known yet
    w.onTranscript(last("Transcription server connected", "system"));
    w.follow("recording", "rec_b");
    w.onTranscript(r("new"));
    await w.idle();
    assert.equal(disk.get("rec_a"), "[Mic] one\n[System] last words");
    assert.equal(disk.get("rec_b"), "[Mic] new", "the service's greeting is not written");
  });

  it("gives a stopped recording the last results that arrive while the next one starts and runs", async () => {
    const bus = new FakeIpc();
    const disk = files(bus);
    const w = new TranscriptFileWriter();
    w.follow("recording", "rec_a");
    w.onTranscript(r("one"));
    w.follow("idle", null); // stopped: its service still recognises the last audio
    w.follow("recording", null); // started again at once, its id not known yet
    w.onTranscript(last("last mic words"));
    w.onTranscript(last("Transcription server connected", "system"));
    w.follow("recording", "rec_b");
    w.onTranscript(r("new"));
    w.onTranscript(last("last system words", "speaker"));
    w.onTranscript(r("more"));
    await w.idle();
    assert.equal(disk.get("rec_a"), "[Mic] one\n[Mic] last mic words\n[System] last system words");
    assert.equal(disk.get("rec_b"), "[Mic] new\n[Mic] more");
    // The next recording's own last results, once it stopped, are its own.
    w.follow("idle", null);
    w.onTranscript(last("end of b"));
    await w.idle();
    assert.equal(disk.get("rec_b"), "[Mic] new\n[Mic] more\n[Mic] end of b");
  });

  it("gives a stopped recording every result until the next one's id is known, also while the status reads idle again", async () => {
    const bus = new FakeIpc();
    const disk = files(bus);
    const w = new TranscriptFileWriter();
    w.follow("recording", "rec_a");
    w.onTranscript(r("one"));
    w.follow("idle", null); // stopped
    w.follow("recording", null); // started again at once
    w.onTranscript(r("a window it was recognising")); // read before its client's end of stream
    // The stopped recording's "recording-stopped" arrives after the start, or a status read that
    // could not take the native lock answers idle.
    w.follow("idle", null);
    w.onTranscript(last("last words"));
    w.follow("recording", null);
    w.onTranscript(last("more last words", "speaker"));
    w.follow("recording", "rec_b");
    w.onTranscript(r("new"));
    await w.idle();
    assert.equal(disk.get("rec_a"), "[Mic] one\n[Mic] a window it was recognising\n[Mic] last words\n[System] more last words");
    assert.equal(disk.get("rec_b"), "[Mic] new");
  });

  it("never gives the running recording the last results of one stopped before the page loaded", async () => {
    // The page loads (or reloads) between a stop and the next start: the stopped recording's last
    // results still arrive, before and after the new recording's id is known.
    const bus = new FakeIpc();
    const disk = files(bus);
    const w = new TranscriptFileWriter();
    w.follow("recording", null);
    w.onTranscript(last("end of the stopped one"));
    w.follow("recording", "rec_b");
    w.onTranscript(last("more of the stopped one", "speaker"));
    w.onTranscript(r("new"));
    await w.idle();
    assert.equal(disk.get("rec_b"), "[Mic] new");
    assert.deepEqual([...disk.keys()], ["rec_b"]);
  });

  it("takes up the row's lines, each result that came meanwhile once", () => {
    const cases: Array<[string[], string[], string[], string]> = [
      [["a", "b"], ["c"], ["a", "b", "c"], "a result the row does not hold yet"],
      [["a", "b"], ["b", "c"], ["a", "b", "c"], "the row already ends with the first result"],
      [["a", "b"], ["a", "b", "c"], ["a", "b", "c"], "the row already holds the first two"],
      [[], ["a"], ["a"], "an empty row"],
      [["a"], [], ["a"], "no result meanwhile"],
    ];
    for (const [row, early, want, what] of cases) assert.deepEqual(takeUp(row, early), want, what);
    assert.deepEqual(rowLines("[Mic] a\n\n[Mixed] b\n[System] c\n"), ["[Mic] a", "[System] b", "[System] c"]);
    assert.deepEqual(rowLines(null), []);
  });

  it("a page loaded during a recording writes the row's lines before its own", async () => {
    const bus = new FakeIpc();
    // The client has added "three" to the row by the time the row is read.
    const rows = new Map([["rec_a", "[Mic] one\n[Mixed] two\n[Mic] three"]]);
    const disk = files(bus, [], rows);
    const read = bus.calls.length;
    bus.answer("get_recording_transcript", async () => {
      await tick(20);
      return rows.get("rec_a");
    });
    const w = new TranscriptFileWriter();
    w.onTranscript(r("before the status is known")); // the row has it; the page is still "idle"
    w.follow("recording", "rec_a");
    w.onTranscript(r("three"));
    w.onTranscript(r("four", "speaker"));
    assert.equal(bus.called("save_recording_transcript_file").length, 0, "nothing is written before the row is read");
    await w.idle();
    w.onTranscript(r("five"));
    await w.idle();
    assert.equal(bus.calls.slice(read).filter((c) => c.cmd === "get_recording_transcript").length, 1);
    assert.equal(disk.get("rec_a"), "[Mic] one\n[System] two\n[Mic] three\n[System] four\n[Mic] five");
  });

  it("starts from no lines when the row cannot be read", async () => {
    const bus = new FakeIpc();
    const disk = files(bus);
    bus.fail("get_recording_transcript", "Database not open");
    const w = new TranscriptFileWriter();
    w.follow("recording", "rec_a");
    w.onTranscript(r("one"));
    await w.idle();
    assert.equal(disk.get("rec_a"), "[Mic] one");
  });
});
