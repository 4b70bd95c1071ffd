// The detail panel's transcript: one bubble a line with its speaker and time, following the newest
// line until the reader scrolls up ("↓ Latest" brings it back).
import type { Line } from "./transcript";

export interface TranscriptBodyProps {
  lines: Line[];
  live: boolean;
  speechError?: string | null;
  scroller: { current: HTMLDivElement | null };
  autoScroll: boolean;
  setAutoScroll: (on: boolean) => void;
  toEnd: () => void;
}

export function TranscriptBody({ lines, live, speechError, scroller, autoScroll, setAutoScroll, toEnd }: TranscriptBodyProps) {
  return (
    <div
      class="panel-body transcript-body"
      ref={scroller}
      onScroll={(e) => {
        const el = e.currentTarget as HTMLDivElement;
        setAutoScroll(el.scrollHeight - el.scrollTop - el.clientHeight < 100);
      }}
    >
      {lines.length ? (
        lines.map((l, i) => (
          <div key={`${l.timestamp}-${i}`} class={`bubble bubble-${l.source}`} data-source={l.source}>
            {l.source !== "other" ? (
              <span class="speaker">
                {l.source === "mic" ? "Mic" : "System"}
                {l.heardAt ? <time> {new Date(l.heardAt).toLocaleTimeString()}</time> : null}
              </span>
            ) : null}
            {l.text}
          </div>
        ))
      ) : (
        <p class="muted" data-empty-transcript>
          {speechError
            ? `No transcript: the speech model could not be used (${speechError})`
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
