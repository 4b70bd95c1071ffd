// The notes window's keys outside the editor: R starts, P pauses or resumes, S or Escape stops.
import { useEffect, useRef } from "preact/hooks";
import { ipc } from "../../ipc/ipc";

const isEditable = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable);

export interface RecorderKeys {
  inRecording: boolean;
  paused: boolean;
  start: () => Promise<void>;
  stop: () => Promise<void>;
}

export function useRecorderKeys(now: RecorderKeys) {
  const bus = ipc();
  const latest = useRef(now);
  latest.current = now;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isEditable(e.target)) return;
      const s = latest.current;
      if (e.key === "Escape" && s.inRecording) return void s.stop();
      if (e.metaKey || e.ctrlKey || e.altKey) return;
      const k = e.key.toLowerCase();
      if (k === "r" && !s.inRecording) void s.start();
      else if (k === "p" && s.inRecording)
        void bus
          .invoke(s.paused ? "resume_recording" : "pause_recording")
          .catch((err) => console.error(s.paused ? "Failed to resume recording:" : "Failed to pause recording:", err));
      else if (k === "s" && s.inRecording) void s.stop();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
