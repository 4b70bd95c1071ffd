// The live-transcript window: the transcript as it comes, and questions to the local assistant.
// Its state is in the hooks of live/, the assistant panel a view there. A line comes every second
// or faster while the list holds up to 1,500: only the entries in view (and a margin around it)
// are in the page, each drawn once.
import { memo } from "preact/compat";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { track } from "../analytics";
import { clockTime } from "../dashboard/detail/transcript";
import "../ui/views.css";
import { useRowsInView } from "../ui/rows-in-view";
import { words } from "../ui/words";
import { AssistantPanel } from "./live/AssistantPanel";
import { NoModels } from "./live/NoModels";
import { useLiveAssistant } from "./live/useLiveAssistant";
import { useTranscriptWindow } from "./live/useTranscriptWindow";
import { entryKey, hasContent, type Entry } from "./transcript-entries";
import { transcriptionProblem, useRecordingProblems } from "../recording/problems";

export { QUICK } from "./live/AssistantPanel";

/** The height of an entry not yet drawn: one line of text under its badge. */
const ENTRY_GUESS = 80;
/** Drawn beyond the view on each side, so a short scroll shows entries already laid out. */
const MARGIN = 200;

export function SimpleTranscript() {
  const { shown, models, assistant } = useTranscriptWindow();
  const noTranscript = transcriptionProblem(useRecordingProblems(null, true));
  const [autoScroll, setAutoScroll] = useState(true);
  const [panel, setPanel] = useState(false);
  const pane = useRef<HTMLDivElement>(null);
  const lastTop = useRef(0);

  const content = hasContent(shown);
  const chat = useLiveAssistant(shown, content);
  const { first, end, firstTop, total, list, drawn, scrolled } = useRowsInView(shown, pane, ENTRY_GUESS, MARGIN, autoScroll);
  useLayoutEffect(() => {
    if (!autoScroll) return;
    const id = requestAnimationFrame(() => pane.current?.scrollTo?.({ top: pane.current.scrollHeight, behavior: "smooth" }));
    return () => cancelAnimationFrame(id);
  }, [shown.length]);
  const onScroll = () => {
    const el = pane.current;
    if (!el) return;
    const up = el.scrollTop < lastTop.current;
    lastTop.current = el.scrollTop;
    // While following, the pane's own smooth scrolls toward the end keep it following even when
    // lines come faster than one scroll ends (the end then runs ahead of it); a move up leaves it.
    setAutoScroll(el.scrollHeight - el.scrollTop - el.clientHeight < 100 || (autoScroll && !up));
    scrolled();
  };

  if (models === false) return <NoModels />;
  return (
    <main class="page page-scroll transcript-page" data-page="SimpleTranscript">
      <div
        class={"transcript-pane" + (panel ? " divided" : "")}
        ref={pane}
        onScroll={onScroll}
        // A keyboard stop of its own, so the arrows and Page Up/Down scroll the lines.
        tabIndex={0}
        role="region"
        aria-label="Live transcript"
      >
        <div class="transcript-column">
          <header class="row-between">
            <h2>Live Transcript</h2>
            <span class="muted" data-count="">
              {shown.length} {shown.length === 1 ? "entry" : "entries"}
            </span>
            {assistant && (
              <button
                class="btn small"
                onClick={() => {
                  if (!panel) track("ai_chat_opened", { context: "live_transcript" });
                  setPanel(!panel);
                }}
              >
                {panel ? "Hide AI" : "Ask AI"}
              </button>
            )}
          </header>
          {shown.length === 0 ? (
            noTranscript ? (
              <div class="waiting" role="alert">
                <p>No transcription for this recording</p>
                <p class="muted">{noTranscript.charAt(0).toUpperCase() + noTranscript.slice(1)}</p>
              </div>
            ) : (
              <div class="waiting">
                <p>Waiting for transcription...</p>
                <p class="muted">Speak into your microphone or play system audio</p>
              </div>
            )
          ) : (
            <div class="entry-rows" ref={list} style={{ height: `${total}px` }}>
              <div ref={drawn} style={{ paddingTop: `${firstTop}px` }}>
                {shown.slice(first, end).map((e) => (
                  <div key={entryKey(e)} class="entry-row">
                    <EntryCard e={e} />
                  </div>
                ))}
              </div>
            </div>
          )}
        </div>
        {!autoScroll && shown.length > 0 && (
          <button
            class="latest-btn"
            onClick={() => {
              setAutoScroll(true);
              pane.current?.scrollTo?.({ top: pane.current.scrollHeight, behavior: "smooth" });
            }}
          >
            ↓ Latest
          </button>
        )}
      </div>
      {panel && <AssistantPanel a={chat} content={content} />}
    </main>
  );
}

/**
 * One entry, drawn when it comes and left alone after: its time goes through one formatter made
 * once (a formatter built for each time, as toLocaleTimeString builds one, holds memory that the
 * script's collector does not see, and every line drew every entry's time again).
 */
const EntryCard = memo(function EntryCard({ e }: { e: Entry }) {
  return (
    <div class="entry card" data-source={e.source}>
      <span class={"badge " + (e.source === "mic" ? "mic" : "system")}>{e.source === "mic" ? "Microphone" : "System Audio"}</span>{" "}
      <span class="muted">{words(clockTime(e.timestamp))}</span>
      <p dir="auto">{words(e.text)}</p>
    </div>
  );
});
