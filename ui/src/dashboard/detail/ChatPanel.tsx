// The floating panel of the detail view: the transcript bubbles and the assistant chat.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import type { CommandArgs, CommandName } from "../../ipc/commands";
import { errorText, ipc } from "../../ipc/ipc";
import { LLM_STATUS_CHANGED } from "../../llm-status";
import { Markdown } from "../../markdown";
import { CATCH_UP_QUESTION, message, streamRequest, type ChatMessage } from "./chat";
import { hasUsableTranscript, transcriptForPrompt, type Line } from "./transcript";
import { SparklesIcon } from "../../ui/icons";

export interface Chat {
  messages: ChatMessage[];
  streamed: string;
  asking: boolean;
  summarizing: boolean;
  llmEnabled: boolean;
  /** Reads the assistant's state again (it may have been switched on in the settings since). */
  refreshStatus: () => void;
  summarize: () => void;
  ask: (q: string) => void;
  catchUp: () => void;
}

/** The chat of one recording: its history, the three requests and the answer as it streams. */
export function useChat(recordingId: string, lines: Line[], openAi: () => void): Chat {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [streamed, setStreamed] = useState("");
  const [asking, setAsking] = useState(false);
  const [summarizing, setSummarizing] = useState(false);
  const [llmEnabled, setLlmEnabled] = useState(false);
  const idRef = useRef(recordingId);
  idRef.current = recordingId;
  const busy = useRef(false);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;

  const refreshStatus = () =>
    void ipc()
      .invoke("get_llm_status")
      .then((s) => setLlmEnabled(s?.enabled === true))
      .catch((e) => console.error("[RecordingDetail] Failed to read the assistant status:", e));
  useEffect(() => {
    refreshStatus();
    // The settings dialog of this window says when the assistant was switched.
    window.addEventListener(LLM_STATUS_CHANGED, refreshStatus);
    window.addEventListener("focus", refreshStatus);
    return () => {
      window.removeEventListener(LLM_STATUS_CHANGED, refreshStatus);
      window.removeEventListener("focus", refreshStatus);
    };
  }, []);

  useEffect(() => {
    setMessages([]);
    setStreamed("");
    ipc()
      .invoke("load_chat_history", { recordingId })
      .then((list) => {
        if (idRef.current !== recordingId || !Array.isArray(list)) return;
        setMessages(list);
        if (list.length) openAi();
      })
      .catch((e) => console.error("Failed to load chat history:", e));
  }, [recordingId]);

  const usable = hasUsableTranscript(lines);
  const run = async (kind: "summary" | "question", userText: string, cmd: CommandName, args: CommandArgs<CommandName>, failure: string) => {
    const rid = recordingId;
    busy.current = true;
    (kind === "summary" ? setSummarizing : setAsking)(true);
    setStreamed("");
    const before = messagesRef.current;
    const user = message("user", userText);
    setMessages([...before, user]);
    try {
      const answer = await streamRequest(cmd, args, (t) => idRef.current === rid && setStreamed(t));
      if (idRef.current !== rid) return;
      const list = [...before, user, message("assistant", answer)];
      setMessages(list);
      setStreamed("");
      await ipc()
        .invoke("save_chat_history", { recordingId: rid, messages: list })
        .catch((e) => console.error("[RecordingDetail] Failed to save chat history:", e));
    } catch (e) {
      console.error(failure, e);
      // The unanswered request leaves the conversation, so the next save does not store it.
      if (idRef.current === rid) {
        setMessages(before);
        setStreamed(`Error: ${errorText(e)} (${userText})`);
      }
    } finally {
      busy.current = false;
      (kind === "summary" ? setSummarizing : setAsking)(false);
    }
  };

  return {
    messages,
    streamed,
    asking,
    summarizing,
    llmEnabled,
    refreshStatus,
    summarize: () => {
      if (busy.current || !usable) return;
      track("ai_summarize_clicked", { context: "recording_detail" });
      openAi();
      void run("summary", "📝 Summarize this recording", "summarize_transcript", { recordingId, style: null }, "Failed to summarize:");
    },
    ask: (q: string) => {
      const question = q.trim();
      if (busy.current || !usable || !question) return;
      track("ai_question_asked", { context: "recording_detail" });
      void run("question", question, "ask_transcript_question", { recordingId, question }, "Failed to ask question:");
    },
    catchUp: () => {
      if (busy.current || !usable) return;
      track("ai_quick_action", { action: "catch_me_up", context: "recording_detail" });
      openAi();
      void run("question", "✨ Catch me up", "live_ask_question", { question: CATCH_UP_QUESTION, transcript: transcriptForPrompt(lines) }, "Failed to ask quick question:");
    },
  };
}

export interface ChatPanelProps {
  tab: "transcript" | "ai";
  onTab: (t: "transcript" | "ai") => void;
  live: boolean;
  lines: Line[];
  chat: Chat;
}

export function ChatPanel({ tab, onTab, live, lines, chat }: ChatPanelProps) {
  const [question, setQuestion] = useState("");
  const [autoScroll, setAutoScroll] = useState(true);
  const scroller = useRef<HTMLDivElement>(null);
  const chatEnd = useRef<HTMLDivElement>(null);
  const usable = hasUsableTranscript(lines);
  const running = chat.asking || chat.summarizing;

  useEffect(() => {
    if (tab === "ai") chat.refreshStatus();
  }, [tab]);

  const toEnd = () => scroller.current?.scrollTo({ top: scroller.current.scrollHeight, behavior: "smooth" });
  useEffect(() => {
    if (tab !== "transcript" || !autoScroll) return;
    const t = setTimeout(toEnd, 50);
    return () => clearTimeout(t);
  }, [lines, tab]);
  useEffect(() => {
    const t = setTimeout(() => chatEnd.current?.scrollIntoView({ behavior: "smooth", block: "end" }), 50);
    return () => clearTimeout(t);
  }, [chat.messages, chat.streamed]);

  const send = () => {
    if (!question.trim() || running || !usable) return;
    chat.ask(question);
    setQuestion("");
  };

  return (
    <div class="detail-panel">
      <div class="panel-tabs" role="tablist">
        <button role="tab" class={tab === "transcript" ? "active" : ""} onClick={() => onTab("transcript")}>Transcript</button>
        <button role="tab" class={tab === "ai" ? "active" : ""} onClick={() => onTab("ai")}>AI Chat</button>
      </div>
      {tab === "transcript" ? (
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
            <p class="muted">{live ? "Waiting for transcript..." : "No transcript available"}</p>
          )}
          {!autoScroll && lines.length ? (
            <button class="latest-btn" onClick={() => { setAutoScroll(true); toEnd(); }}>↓ Latest</button>
          ) : null}
        </div>
      ) : !chat.llmEnabled ? (
        <div class="panel-body ai-off">
          <SparklesIcon />
          <p>AI Chat requires a local model</p>
          <p class="muted">Download an LLM model in Settings to ask questions and summarize recordings</p>
          <button class="btn" onClick={() => ipc().emit("open-settings-modal", { tab: "ai" }).catch(() => {})}>Open AI Settings</button>
        </div>
      ) : (
        <>
          <div class="panel-body chat-body">
            {chat.messages.length === 0 && !chat.streamed ? (
              <p class="muted">{usable ? "Ask a question about this recording or click Summarize" : "No transcript available to analyze"}</p>
            ) : null}
            {chat.messages.map((m, i) =>
              m.role === "user" ? (
                <div key={i} class="msg msg-user"><b>You:</b> {m.content}</div>
              ) : (
                <Markdown key={i} text={m.content} class="msg msg-assistant" />
              ),
            )}
            {chat.streamed ? <Markdown text={chat.streamed} class="msg msg-assistant streaming" /> : null}
            {running && !chat.streamed ? (
              <p class="muted"><span class="spinner" /> {chat.summarizing ? "Summarizing..." : "Thinking..."}</p>
            ) : null}
            <div ref={chatEnd} />
          </div>
          <div class="chat-row">
            {live ? (
              <button class="btn" disabled={running || !usable} onClick={chat.catchUp}>{chat.asking ? "Thinking..." : "Catch me up"}</button>
            ) : (
              <button class="btn" disabled={running || !usable} onClick={chat.summarize}>{chat.summarizing ? "Summarizing..." : "Summarize"}</button>
            )}
            <input
              class="chat-input"
              placeholder="Ask about this recording..."
              value={question}
              onInput={(e) => setQuestion((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.shiftKey) {
                  e.preventDefault();
                  send();
                }
              }}
            />
            <button class="btn send-btn" aria-label="Send" disabled={!question.trim() || running || !usable} onClick={send}>➤</button>
          </div>
        </>
      )}
    </div>
  );
}
