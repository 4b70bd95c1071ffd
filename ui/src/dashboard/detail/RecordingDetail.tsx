// One recording in the dashboard: live (time, levels, pause, stop, transcript as it comes) or
// playback (audio, rename, star, delete, reveal, upload); Markdown notes saved a second after
// the last change; the transcript panel and the assistant chat. The state and effects live in the
// use* hooks beside this file, the bars and the column in their own views.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import type { Recording } from "../recording";
import { ChatPanel } from "./ChatPanel";
import { useChat } from "./useChat";
import { DetailBottomBar, type PanelTab } from "./DetailBottomBar";
import { DetailColumn } from "./DetailColumn";
import { DetailTopbar } from "./DetailTopbar";
import { useAudioSource } from "./useAudioSource";
import { useDetailLoad } from "./useDetailLoad";
import { useLiveSession } from "./useLiveSession";
import { useNotesAutosave } from "./useNotesAutosave";
import { useRecordingEdits } from "./useRecordingEdits";
import { useUpload } from "./useUpload";
import { transcriptionProblem, useRecordingProblems } from "../../recording/problems";
import { takeUp } from "../../recording/take-up";
import { sameLine } from "./transcript";
import { ProblemBanner, useRecordingNotice } from "./ProblemBanner";

export { NOTES_SAVE_MS } from "./useNotesAutosave";

export interface RecordingDetailProps {
  recording: Recording;
  live: boolean;
  onBack: () => void;
  onUpdate: (r: Recording) => void;
}

export function RecordingDetail({ recording, live, onBack, onUpdate }: RecordingDetailProps) {
  const id = recording.id;
  const shownId = useRef(id);
  const recRef = useRef(recording);
  recRef.current = recording;
  const stillShown = (rid: string) => shownId.current === rid;

  const notes = useNotesAutosave(recording, recRef);
  const edits = useRecordingEdits(recording, recRef, onBack, onUpdate);
  const session = useLiveSession(recording, live);
  const problems = useRecordingProblems(id, live);
  const notice = useRecordingNotice(id, live);
  const audio = useAudioSource(recording, live, stillShown);
  const { upload, startUpload } = useUpload(recording, live, edits.title, recRef, stillShown);
  const loading = useDetailLoad(recording, live, recRef, shownId, {
    notesLoaded: notes.loaded,
    setDuration: audio.setDuration,
    setAudioPath: audio.setAudioPath,
    // A live view keeps the lines heard while the stored ones were read.
    setLines: (l, isLive) => session.lines.set((heard) => (isLive ? takeUp(l, heard, sameLine) : l)),
  });
  const [panel, setPanel] = useState<{ open: boolean; tab: PanelTab }>({ open: live, tab: "transcript" });
  useEffect(() => setPanel({ open: live, tab: "transcript" }), [id]);

  const togglePanel = (tab: PanelTab) => {
    if (panel.open && panel.tab === tab) return setPanel({ ...panel, open: false });
    setPanel({ open: true, tab });
    if (tab === "transcript") track("transcript_panel_opened");
    else track("ai_chat_opened", { context: "recording_detail" });
  };

  const chat = useChat(id, session.lines, () => setPanel({ open: true, tab: "ai" }));

  if (loading && !live) {
    return (
      <div class="detail-loading" aria-busy="true">
        <div class="ph ph-title" />
        <div class="ph ph-sub" />
        <div class="ph ph-block" />
      </div>
    );
  }

  return (
    <div class={`recording-detail ${panel.open ? "with-panel" : ""}`} data-id={id} data-mode={live ? "live" : "playback"}>
      <DetailTopbar id={id} createdAt={recording.created_at} live={live} paused={session.paused} edits={edits} />
      <ProblemBanner problems={problems} notice={notice} live={live} />
      <DetailColumn recording={recording} recRef={recRef} live={live} edits={edits} upload={upload} startUpload={startUpload} notes={notes} />
      {panel.open ? (
        <ChatPanel
          tab={panel.tab}
          onTab={(tab) => setPanel({ open: true, tab })}
          live={live}
          lines={session.lines}
          noTranscript={transcriptionProblem(problems)}
          chat={chat}
        />
      ) : null}
      <DetailBottomBar id={id} live={live} session={session} player={audio.player} panel={panel} togglePanel={togglePanel} />
    </div>
  );
}
