// The live-transcript window's assistant panel: the quick questions, the conversation and the
// question field.
import { Markdown } from "../../markdown";
import type { LiveAssistant } from "./useLiveAssistant";

export const QUICK: Array<[string, string]> = [
  [
    "Catch me up",
    "I just joined this meeting in progress. Give me a quick catch-up: 1) What's being discussed right now, 2) Key points made so far, 3) Any decisions or action items. Keep it brief so I can jump in.",
  ],
  ["Key points", "What are the key points discussed?"],
  ["Suggest response", "What should I respond or ask next?"],
];

export function AssistantPanel({ a, content }: { a: LiveAssistant; content: boolean }) {
  const { messages, streamed, asking, input, setInput, ask } = a;
  return (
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
            <div class="msg user" dir="auto">{m.content}</div>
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
  );
}
