// The assistant chat of one recording: its history, the three requests (summary, question, catch
// up) and the answer as it streams.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import type { CommandArgs, CommandName } from "../../ipc/commands";
import { errorText, ipc } from "../../ipc/ipc";
import { LLM_STATUS_CHANGED } from "../../llm-status";
import { CATCH_UP_QUESTION, message, streamRequest, type ChatMessage } from "./chat";
import { hasUsableTranscript, transcriptForPrompt, type LineStore } from "./transcript";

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

/** The chat of one recording: its history, the three requests and the answer as it streams. The
 * lines are read when a request is made, so a new line does not re-render the chat's owner. */
export function useChat(recordingId: string, lines: LineStore, openAi: () => void): Chat {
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

  const usable = () => hasUsableTranscript(lines.lines);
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
      // The question stays in the conversation, unsaved, with the failure as its answer.
      if (idRef.current === rid) setStreamed(`Error: ${errorText(e)}`);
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
      if (busy.current || !usable()) return;
      track("ai_summarize_clicked", { context: "recording_detail" });
      openAi();
      void run("summary", "📝 Summarize this recording", "summarize_transcript", { recordingId, style: null }, "Failed to summarize:");
    },
    ask: (q: string) => {
      const question = q.trim();
      if (busy.current || !usable() || !question) return;
      track("ai_question_asked", { context: "recording_detail" });
      void run("question", question, "ask_transcript_question", { recordingId, question }, "Failed to ask question:");
    },
    catchUp: () => {
      if (busy.current || !usable()) return;
      track("ai_quick_action", { action: "catch_me_up", context: "recording_detail" });
      openAi();
      void run("question", "✨ Catch me up", "live_ask_question", { question: CATCH_UP_QUESTION, transcript: transcriptForPrompt(lines.lines) }, "Failed to ask quick question:");
    },
  };
}
