// The live side of the recording shown: the pause state and the transcript lines as they come, and
// the pause, resume and stop controls (the levels are the meter's own, useLevelBars, the clock
// the status pill's own, useElapsed, and the lines a store that only the transcript panel follows).
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import type { Recording } from "../recording";
import { showFailure } from "../toasts";
import { LineStore } from "./transcript";

export interface LiveSession {
  lines: LineStore;
  paused: boolean;
  pause: () => void;
  resume: () => void;
  stop: () => void;
}

export function useLiveSession(recording: Recording, live: boolean): LiveSession {
  const id = recording.id;
  const lines = useMemo(() => new LineStore(), []);
  const [paused, setPaused] = useState(false);
  const busy = useRef(false);
  const stopping = useRef(false);
  const prevLive = useRef(live);

  useEffect(() => {
    lines.clear();
    setPaused(false);
  }, [id]);

  // The recording stopped while shown.
  useEffect(() => {
    const was = prevLive.current;
    prevLive.current = live;
    if (was && !live) {
      stopping.current = false;
      setPaused(false);
    }
  }, [live]);

  useEffect(() => {
    if (!live) return;
    const bus = ipc();
    bus
      .invoke("get_recording_status")
      .then((s) => s?.is_paused && setPaused(true))
      .catch((e) => console.error("[RecordingDetail] Failed to read the status:", e));
    const offs = [
      bus.listen("transcript", (p) => {
        const ev = p as { text?: unknown; source?: unknown; timestamp?: unknown } | null;
        if (typeof ev?.text === "string") lines.append(ev.text, ev.source, Date.now(), ev.timestamp);
      }),
      bus.listen("recording-paused", () => setPaused(true)),
      bus.listen("recording-resumed", () => setPaused(false)),
    ];
    return () => offs.forEach((f) => f());
  }, [live, id]);

  const liveControl = async (cmd: "pause_recording" | "resume_recording", failure: string) => {
    if (busy.current) return;
    busy.current = true;
    try {
      await ipc().invoke(cmd);
    } catch (e) {
      showFailure(failure, e);
    } finally {
      busy.current = false;
    }
  };

  const stop = async () => {
    if (stopping.current) return;
    stopping.current = true;
    try {
      await ipc().invoke("stop_recording");
    } catch (e) {
      showFailure("Failed to stop recording:", e);
      stopping.current = false;
    }
  };

  return {
    lines,
    paused,
    pause: () => void liveControl("pause_recording", "Failed to pause recording:"),
    resume: () => void liveControl("resume_recording", "Failed to resume recording:"),
    stop: () => void stop(),
  };
}
