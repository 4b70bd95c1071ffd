// The detail panel's transcript: one bubble a line with its speaker and time, following the newest
// line until the reader scrolls up ("↓ Latest" brings it back). Only the bubbles in view (and a
// margin around it) are in the page, each drawn once: a live recording's list grows to 1,500 lines
// while a new one comes every second or two, and the panel shows about seven.
import { memo } from "preact/compat";
import { useRowsInView } from "../../ui/rows-in-view";
import { scrollByKey } from "../../ui/scroll-keys";
import { words } from "../../ui/words";
import { clockTime, type Line } from "./transcript";

export interface TranscriptBodyProps {
  lines: Line[];
  live: boolean;
  /** Why the recording has no live transcript (transcriptionProblem), or null. */
  noTranscript?: string | null;
  scroller: { current: HTMLDivElement | null };
  autoScroll: boolean;
  setAutoScroll: (on: boolean) => void;
  toEnd: () => void;
}

/** The height of a bubble not yet drawn: one line of text under its speaker. */
const ROW_GUESS = 46;
/** Drawn beyond the view on each side, so a short scroll shows bubbles already laid out. */
const MARGIN = 100;

let nextKey = 0;
const keys = new WeakMap<Line, number>();
const keyOf = (l: Line) => {
  let k = keys.get(l);
  if (k === undefined) keys.set(l, (k = nextKey++));
  return k;
};

const Bubble = memo(function Bubble({ line }: { line: Line }) {
  return (
    <div class={`bubble bubble-${line.source}`} data-source={line.source}>
      {line.source !== "other" ? (
        <span class="speaker">
          {line.source === "mic" ? "Mic" : "System"}
          {line.heardAt ? <time> {words(clockTime(line.heardAt))}</time> : null}
        </span>
      ) : null}
      <span dir="auto">{words(line.text)}</span>
    </div>
  );
});

export function TranscriptBody({ lines, live, noTranscript, scroller, autoScroll, setAutoScroll, toEnd }: TranscriptBodyProps) {
  const { first, end, firstTop, total, list, drawn, scrolled } = useRowsInView(lines, scroller, ROW_GUESS, MARGIN, autoScroll);

  return (
    <div
      class="panel-body transcript-body"
      data-lines={lines.length}
      // A keyboard stop of its own, so the arrows and Page Up/Down scroll the lines.
      tabIndex={0}
      role="region"
      aria-label="Transcript"
      onKeyDown={(e) => void scrollByKey(e, e.currentTarget as HTMLDivElement)}
      ref={scroller}
      onScroll={(e) => {
        const el = e.currentTarget as HTMLDivElement;
        setAutoScroll(el.scrollHeight - el.scrollTop - el.clientHeight < 100);
        scrolled();
      }}
    >
      {lines.length ? (
        <div class="transcript-rows" ref={list} style={{ height: `${total}px` }}>
          <div ref={drawn} style={{ paddingTop: `${firstTop}px` }}>
            {lines.slice(first, end).map((l) => (
              <div key={keyOf(l)} class="bubble-row">
                <Bubble line={l} />
              </div>
            ))}
          </div>
        </div>
      ) : (
        <p class="muted" data-empty-transcript>
          {noTranscript
            ? `No transcript: ${noTranscript}`
            : live
              ? "Waiting for transcript..."
              : "No transcript available"}
        </p>
      )}
      {!autoScroll && lines.length ? (
        <button class="latest-btn" onClick={() => { setAutoScroll(true); toEnd(); }}>↓ Latest</button>
      ) : null}
    </div>
  );
}
