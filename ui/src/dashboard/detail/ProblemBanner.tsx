// What the recording's view says about its audio when it did not simply record and stop: while it
// runs, a source that is gone, saving that failed or a transcription that cannot run; once
// stopped, a save that failed part way (and how much was kept), a recording finished after the
// program ended unexpectedly, or one whose files kept no audio at all.
import { useEffect, useState } from "preact/hooks";
import type { RecordingNotice } from "../../ipc/commands";
import { ipc } from "../../ipc/ipc";
import { problemSentences, problemStore, shortReason, spokenLength, type RecordingProblems } from "../../recording/problems";

/**
 * The stored notice of a stopped recording. One whose saving failed while this window watched is
 * asked for again a few times: the stop task writes it just after the stop.
 */
export function useRecordingNotice(id: string, live: boolean): RecordingNotice | null {
  const [notice, setNotice] = useState<RecordingNotice | null>(null);
  useEffect(() => {
    setNotice(null);
    if (live) return;
    let cancelled = false;
    let tries = problemStore().of(id).saveError !== null ? 20 : 1;
    const ask = () => {
      ipc()
        .invoke("get_recording_notice", { recordingId: id })
        .then((n) => {
          if (cancelled) return;
          if (n) setNotice(n);
          else if (--tries > 0) setTimeout(ask, 250);
        })
        .catch((e) => console.error("[RecordingDetail] Failed to read the recording's notice:", e));
    };
    ask();
    return () => {
      cancelled = true;
    };
  }, [id, live]);
  return notice;
}

export function noticeSentence(n: RecordingNotice): string {
  const kept = spokenLength(n.kept_seconds);
  const none = n.kept_seconds <= 0;
  if (n.kind === "no_audio") return "No audio was kept: the recording's files were removed or hold no sound.";
  if (n.kind === "recovered")
    return `Recovered after the program ended unexpectedly: ${none ? "no audio was kept" : `${kept} of audio were kept`}.`;
  const of = n.recorded_seconds !== null ? ` of ${spokenLength(n.recorded_seconds)}` : "";
  const reason = shortReason(n.error ?? "the audio could not be written");
  return `Saving failed: ${reason}. ${none ? "No audio was kept." : `Only ${kept}${of} were kept.`}`;
}

export function ProblemBanner({ problems, notice, live }: { problems: RecordingProblems; notice: RecordingNotice | null; live: boolean }) {
  // Once stopped only saving and transcription matter (a stopped recording's problems hold no
  // others), and the stored notice tells how saving ended.
  const lines = live
    ? problemSentences(problems)
    : [...(notice ? [noticeSentence(notice)] : []), ...problemSentences(notice ? { ...problems, saveError: null } : problems)];
  if (!lines.length) return null;
  return (
    <div class="recording-problems" role="alert" data-problems={live ? "live" : "stopped"}>
      {lines.map((l) => (
        <p key={l}>{l}</p>
      ))}
    </div>
  );
}
