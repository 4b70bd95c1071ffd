// The live-transcript window's assistant: questions about the transcript so far and the answer as
// its tokens come.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import { errorText, ipc } from "../../ipc/ipc";
import { promptTranscript, type Entry } from "../transcript-entries";

export interface Message {
  role: "user" | "assistant";
  content: string;
}

export function useLiveAssistant(shown: Entry[], content: boolean) {
  const bus = ipc();
  const [messages, setMessages] = useState<Message[]>([]);
  const [streamed, setStreamed] = useState("");
  const [asking, setAsking] = useState(false);
  const [input, setInput] = useState("");
  const streamedRef = useRef("");

  useEffect(() => {
    const offs = [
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

  return { messages, streamed, asking, input, setInput, ask };
}

export type LiveAssistant = ReturnType<typeof useLiveAssistant>;
