// The live-transcript window's state: whether speech models and the assistant are there, and the
// transcript entries shown (the running recording's file at first, then each result as it comes).
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { entriesFromFile, TranscriptEntries, type Entry } from "../transcript-entries";

export function useTranscriptWindow() {
  const bus = ipc();
  const store = useRef<TranscriptEntries | null>(null);
  store.current ??= new TranscriptEntries();
  const list = store.current;
  // The entries shown; a new list for each change.
  const [shown, setShown] = useState<Entry[]>([]);
  const [models, setModels] = useState<boolean | null>(null);
  const [assistant, setAssistant] = useState(false);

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
      // Unread, the window starts empty and fills with the next lines as they come.
      const id = await bus.invoke("get_current_recording_id").catch(() => null);
      if (!id) return;
      try {
        const text = await bus.invoke("load_recording_transcript_file", { recordingId: id });
        if (typeof text === "string" && text !== "") {
          list.replace(entriesFromFile(text));
          setShown(list.shown);
        }
      } catch (e) {
        console.error("Failed to load the transcript file:", e);
      }
    })();
    return bus.listen("transcript", (p) => {
      if (list.append(p)) setShown(list.shown);
    });
  }, []);

  return { shown, models, assistant };
}
