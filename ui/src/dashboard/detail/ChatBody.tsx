// The detail panel's assistant chat: the conversation with the streaming answer, Summarize (or
// "Catch me up" while live) and the question field.
import { Markdown } from "../../markdown";
import type { Chat } from "./useChat";

/** Shown for an answer that came back empty, so the question is never left without one. */
export const NO_ANSWER = "The model gave no answer.";

export interface ChatBodyProps {
  chat: Chat;
  live: boolean;
  usable: boolean;
  running: boolean;
  question: string;
  setQuestion: (q: string) => void;
  send: () => void;
  chatEnd: { current: HTMLDivElement | null };
}

export function ChatBody({ chat, live, usable, running, question, setQuestion, send, chatEnd }: ChatBodyProps) {
  return (
    <>
      <div class="panel-body chat-body" tabIndex={0} role="region" aria-label="Conversation">
        {chat.messages.length === 0 && !chat.streamed ? (
          <p class="muted">{usable ? "Ask a question about this recording or click Summarize" : "No transcript available to analyze"}</p>
        ) : null}
        {chat.messages.map((m, i) =>
          m.role === "user" ? (
            <div key={i} class="msg msg-user"><b>You:</b> <span dir="auto">{m.content}</span></div>
          ) : m.content.trim() ? (
            <Markdown key={i} text={m.content} class="msg msg-assistant" />
          ) : (
            <p key={i} class="msg msg-assistant muted" data-empty-answer>{NO_ANSWER}</p>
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
  );
}
