// The assistant requests of the detail view and the chat history they write.
import type { ChatMessage, CommandArgs, CommandName } from "../../ipc/commands";
import { ipc } from "../../ipc/ipc";

export type { ChatMessage };

export const message = (role: ChatMessage["role"], content: string): ChatMessage => ({ role, content, timestamp: new Date().toISOString() });

export const CATCH_UP_QUESTION =
  "I just joined this meeting in progress. Give me a quick catch-up: 1) What's being discussed right now, 2) Key points made so far, 3) Any decisions or action items. Keep it brief so I can jump in.";

/**
 * Runs one request while listening to "llm-token": tokens go to `onText` only while this request
 * runs. Resolves with the whole answer; rejects with the command's failure.
 */
export async function streamRequest(cmd: CommandName, args: CommandArgs<CommandName>, onText: (text: string) => void): Promise<string> {
  let buffer = "";
  const off = ipc().listen("llm-token", (t) => {
    if (typeof t !== "string") return;
    buffer += t;
    onText(buffer);
  });
  try {
    await ipc().invoke(cmd, args);
  } finally {
    off();
  }
  return buffer;
}
