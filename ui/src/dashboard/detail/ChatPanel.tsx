// The floating panel of the detail view: the transcript bubbles and the assistant chat (the chat's
// state is the hook useChat, each tab's body a view beside this file).
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { SparklesIcon } from "../../ui/icons";
import { ChatBody } from "./ChatBody";
import { hasUsableTranscript, useLines, type LineStore } from "./transcript";
import { TranscriptBody } from "./TranscriptBody";
import type { Chat } from "./useChat";

export interface ChatPanelProps {
  tab: "transcript" | "ai";
  onTab: (t: "transcript" | "ai") => void;
  live: boolean;
  /** The recording's lines: this panel is their one follower in the detail view. */
  lines: LineStore;
  /** Why the recording has no live transcript, when its speech model could not be used. */
  noTranscript?: string | null;
  chat: Chat;
}

export function ChatPanel({ tab, onTab, live, lines: store, noTranscript, chat }: ChatPanelProps) {
  const lines = useLines(store);
  const [question, setQuestion] = useState("");
  const [autoScroll, setFollowing] = useState(true);
  // Whether the reader follows the newest line and where the panel stood, as of the last scroll:
  // the jump below comes a moment after the line, and a reader who scrolled up meanwhile (even
  // before the scroll's event) stays where they scrolled to.
  const following = useRef<{ on: boolean; el: HTMLDivElement | null; top: number }>({ on: true, el: null, top: 0 });
  const setAutoScroll = (on: boolean) => {
    following.current = { on, el: scroller.current, top: scroller.current?.scrollTop ?? 0 };
    setFollowing(on);
  };
  const stillFollowing = (el: HTMLDivElement) => {
    const f = following.current;
    return f.on && (f.el !== el || el.scrollTop + 1 >= f.top);
  };
  const scroller = useRef<HTMLDivElement>(null);
  const chatEnd = useRef<HTMLDivElement>(null);
  const usable = useMemo(() => hasUsableTranscript(lines), [lines]);
  const running = chat.asking || chat.summarizing;

  useEffect(() => {
    if (tab === "ai") chat.refreshStatus();
  }, [tab]);

  const toEnd = () => scroller.current?.scrollTo({ top: scroller.current.scrollHeight, behavior: "smooth" });
  // A new line is followed with one jump: a smooth scroll would redraw the panel for a few
  // hundred milliseconds after every line (a line comes every second or two while recording).
  useEffect(() => {
    if (tab !== "transcript" || !autoScroll) return;
    const t = setTimeout(() => {
      const el = scroller.current;
      if (el && stillFollowing(el)) el.scrollTo({ top: el.scrollHeight });
    }, 50);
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
        <TranscriptBody lines={lines} live={live} noTranscript={noTranscript} scroller={scroller} autoScroll={autoScroll} setAutoScroll={setAutoScroll} toEnd={toEnd} />
      ) : !chat.llmEnabled ? (
        <div class="panel-body ai-off">
          <SparklesIcon />
          <p>AI Chat requires a local model</p>
          <p class="muted">Download an LLM model in Settings to ask questions and summarize recordings</p>
          <button class="btn" onClick={() => ipc().emit("open-settings-modal", { tab: "ai" }).catch((e) => console.error("Failed to open settings:", e))}>Open AI Settings</button>
        </div>
      ) : (
        <ChatBody chat={chat} live={live} usable={usable} running={running} question={question} setQuestion={setQuestion} send={send} chatEnd={chatEnd} />
      )}
    </div>
  );
}
