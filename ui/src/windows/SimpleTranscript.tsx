// The live-transcript window: the transcript as it comes, and questions to the local assistant.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { track } from "../analytics";
import { errorText, ipc } from "../ipc/ipc";
import { Markdown } from "../markdown";
import "../ui/views.css";
import { appendEntry, entriesFromFile, hasContent, promptTranscript, shownEntries, type Entry } from "./transcript-entries";

export const QUICK: Array<[string, string]> = [
  [
    "Catch me up",
    "I just joined this meeting in progress. Give me a quick catch-up: 1) What's being discussed right now, 2) Key points made so far, 3) Any decisions or action items. Keep it brief so I can jump in.",
  ],
  ["Key points", "What are the key points discussed?"],
  ["Suggest response", "What should I respond or ask next?"],
];

interface Message {
  role: "user" | "assistant";
  content: string;
}

export function SimpleTranscript() {
  const bus = ipc();
  const [entries, setEntries] = useState<Entry[]>([]);
  const [models, setModels] = useState<boolean | null>(null);
  const [assistant, setAssistant] = useState(false);
  const [autoScroll, setAutoScroll] = useState(true);
  const [panel, setPanel] = useState(false);
  const [messages, setMessages] = useState<Message[]>([]);
  const [streamed, setStreamed] = useState("");
  const [asking, setAsking] = useState(false);
  const [input, setInput] = useState("");
  const pane = useRef<HTMLDivElement>(null);
  const streamedRef = useRef("");

  useEffect(() => {
    bus.invoke("list_installed_models").then(
      (v) => setModels(Array.isArray(v) && v.length > 0),
      (e) => {
        console.error("Failed to check models:", e);
        setModels(false);
      },
    );
    void (async () => {
      try {
        if ((await bus.invoke("is_llm_enabled")) === true) {
          const list = await bus.invoke("get_available_llm_models");
          setAssistant(Array.isArray(list) && list.some((m) => m.installed === true));
        }
      } catch (e) {
        console.error("Failed to check LLM:", e);
      }
    })();
    void (async () => {
      const id = await bus.invoke("get_current_recording_id").catch(() => null);
      if (!id) return;
      try {
        const text = await bus.invoke("load_recording_transcript_file", { recordingId: id });
        if (typeof text === "string" && text !== "") setEntries(entriesFromFile(text));
      } catch (e) {
        console.error("Failed to load the transcript file:", e);
      }
    })();
    const offs = [
      bus.listen("transcript", (p) => setEntries((l) => appendEntry(l, p))),
      bus.listen("llm-token", (p) => {
        streamedRef.current += typeof p === "string" ? p : "";
        setStreamed(streamedRef.current);
      }),
      bus.listen("llm-complete", () => {
        setAsking(false);
        const answer = streamedRef.current;
        if (answer.trim() !== "") setMessages((m) => [...m, { role: "assistant", content: answer }]);
        streamedRef.current = "";
        setStreamed("");
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);

  const shown = shownEntries(entries);
  const content = hasContent(shown);
  useLayoutEffect(() => {
    if (!autoScroll) return;
    const id = requestAnimationFrame(() => pane.current?.scrollTo?.({ top: pane.current.scrollHeight, behavior: "smooth" }));
    return () => cancelAnimationFrame(id);
  }, [shown.length]);
  const onScroll = () => {
    const el = pane.current;
    if (el) setAutoScroll(el.scrollHeight - el.scrollTop - el.clientHeight < 100);
  };
  const ask = async (question: string, quick: boolean) => {
    const q = question.trim();
    if (!q || !content) return;
    track("ai_question_asked", { context: "live_transcript", is_quick_action: quick, question_type: quick ? q : "custom" });
    setMessages((m) => [...m, { role: "user", content: q }]);
    setInput("");
    setAsking(true);
    streamedRef.current = "";
    setStreamed("");
    try {
      await bus.invoke("live_ask_question", { transcript: promptTranscript(shown), question: q });
    } catch (e) {
      console.error("Failed to ask question:", e);
      setAsking(false);
      setMessages((m) => [...m, { role: "assistant", content: "Error: " + errorText(e) }]);
    }
  };

  if (models === false)
    return (
      <main class="page page-scroll" data-page="SimpleTranscript">
        <div class="no-models">
          <div class="big-icon">⚠️</div>
          <h2>No AI Models Installed</h2>
          <p>You need to download a Whisper model to enable transcription.</p>
          <button
            class="btn"
            style={{ background: "#3b82f6", color: "#fff" }}
            onClick={() =>
              void bus.invoke("open_dashboard_window").then(
                () => setTimeout(() => void bus.emit("open-settings-modal", { tab: "ai" }).catch(() => {}), 100),
                (e) => console.error("Failed to open the dashboard:", e),
              )
            }
          >
            Download Models in Settings
          </button>
        </div>
      </main>
    );
  return (
    <main class="page page-scroll transcript-page" data-page="SimpleTranscript">
      <div class={"transcript-pane" + (panel ? " divided" : "")} ref={pane} onScroll={onScroll}>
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
            <div class="waiting">
              <p>Waiting for transcription...</p>
              <p class="muted">Speak into your microphone or play system audio</p>
            </div>
          ) : (
            shown.map((e) => (
              <div class="entry card" data-source={e.source}>
                <span class={"badge " + (e.source === "mic" ? "mic" : "system")}>{e.source === "mic" ? "Microphone" : "System Audio"}</span>{" "}
                <span class="muted">{new Date(e.timestamp).toLocaleTimeString()}</span>
                <p>{e.text}</p>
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
      {panel && (
        <aside class="assistant-panel">
          <h3>AI Assistant</h3>
          <p class="muted">Ask about the meeting so far</p>
          <div class="row wrap">
            {QUICK.map(([label, q]) => (
              <button class="btn small" disabled={asking || !content} onClick={() => void ask(q, true)}>
                {label}
              </button>
            ))}
          </div>
          <div class="messages">
            {messages.map((m) =>
              m.role === "user" ? (
                <div class="msg user">{m.content}</div>
              ) : (
                <Markdown text={m.content} class="msg assistant" />
              ),
            )}
            {streamed && <Markdown text={streamed} class="msg assistant" />}
            {asking && !streamed && <div class="muted">Thinking...</div>}
          </div>
          <div class="row">
            <input
              class="text"
              placeholder="Ask about the meeting..."
              value={input}
              disabled={asking}
              onInput={(e) => setInput((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => e.key === "Enter" && !asking && void ask(input, false)}
            />
            <button class="btn" disabled={asking || !input.trim()} onClick={() => void ask(input, false)}>
              Ask
            </button>
          </div>
        </aside>
      )}
    </main>
  );
}
