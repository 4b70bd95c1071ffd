// The live transcript file of the recording the native side reported started. The writer follows
// the store itself, not the rendered state, so no result slips in between a pause and the render.
import { useEffect, useMemo } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import type { RecordingStatusValue } from "../recording/context";
import { TranscriptFileWriter } from "./transcript-file";

export function useTranscriptFile(rsRef: { current: RecordingStatusValue }) {
  const writer = useMemo(() => new TranscriptFileWriter(), []);
  useEffect(() => {
    const follow = () => {
      const s = rsRef.current.current();
      writer.follow(s.status, s.recordingId);
    };
    follow();
    const offStatus = rsRef.current.subscribe(follow);
    const offTranscript = ipc().listen("transcript", (p) => writer.onTranscript(p));
    return () => {
      offStatus();
      offTranscript();
    };
  }, [writer]);
}
