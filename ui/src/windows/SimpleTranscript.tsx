// The live-transcript window: the transcript as it comes, and questions to the local assistant.
// Its state is in the hooks of live/, the assistant panel a view there.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { track } from "../analytics";
import "../ui/views.css";
import { words } from "../ui/words";
import { AssistantPanel } from "./live/AssistantPanel";
import { NoModels } from "./live/NoModels";
import { useLiveAssistant } from "./live/useLiveAssistant";
import { useTranscriptWindow } from "./live/useTranscriptWindow";
import { hasContent, shownEntries } from "./transcript-entries";
import { transcriptionProblem, useRecordingProblems } from "../recording/problems";

export { QUICK } from "./live/AssistantPanel";

export function SimpleTranscript() {
  const { entries, models, assistant } = useTranscriptWindow();
  const noTranscript = transcriptionProblem(useRecordingProblems(null, true));
  const [autoScroll, setAutoScroll] = useState(true);
  const [panel, setPanel] = useState(false);
  const pane = useRef<HTMLDivElement>(null);

  const shown = shownEntries(entries);
  const content = hasContent(shown);
  const chat = useLiveAssistant(shown, content);
  useLayoutEffect(() => {
    if (!autoScroll) return;
    const id = requestAnimationFrame(() => pane.current?.scrollTo?.({ top: pane.current.scrollHeight, behavior: "smooth" }));
    return () => cancelAnimationFrame(id);
  }, [shown.length]);
  const onScroll = () => {
    const el = pane.current;
    if (el) setAutoScroll(el.scrollHeight - el.scrollTop - el.clientHeight < 100);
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
            shown.map((e) => (
              <div class="entry card" data-source={e.source}>
                <span class={"badge " + (e.source === "mic" ? "mic" : "system")}>{e.source === "mic" ? "Microphone" : "System Audio"}</span>{" "}
                <span class="muted">{new Date(e.timestamp).toLocaleTimeString()}</span>
                <p dir="auto">{words(e.text)}</p>
              </div>
            ))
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
