// One recording in the dashboard: live (time, levels, pause, stop, transcript as it comes) or
// playback (audio, rename, star, delete, reveal, upload); Markdown notes saved a second after
// the last change; the transcript panel and the assistant chat.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import { cloudWebBase } from "../../build-config";
import { errorText, ipc } from "../../ipc/ipc";
import { mediaUrl } from "../../ipc/shell";
import { getFlag, Keys } from "../../storage";
import { elapsedSince, formatClock, type Recording } from "../recording";
import { showErrorToast, showFailure } from "../toasts";
import { ChatPanel, useChat } from "./ChatPanel";
import { notesFileContent, notesFromFile } from "./notes";
import { Player, usePlayer } from "./Player";
import { addLiveLine, parseTranscript, type Line } from "./transcript";
import { uploadRecording, type Stage } from "./upload";
import { FileTextIcon, FolderIcon, PauseIcon, SparklesIcon, TrashIcon, UploadIcon } from "../../ui/icons";

export const NOTES_SAVE_MS = 1000;

export interface RecordingDetailProps {
  recording: Recording;
  live: boolean;
  onBack: () => void;
  onUpdate: (r: Recording) => void;
}

function dateChip(iso: string): string {
  const d = new Date(iso);
  const now = new Date();
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (d.toDateString() === now.toDateString()) return "Today";
  if (d.toDateString() === y.toDateString()) return "Yesterday";
  return d.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

const readRow = (id: string) => ipc().invoke("get_recording", { id });

export function RecordingDetail({ recording, live, onBack, onUpdate }: RecordingDetailProps) {
  const id = recording.id;
  // Notes carry the id they belong to, so a change of recording never saves one's text into another.
  const [notes, setNotes] = useState({ id, saved: recording.notes ?? "", edited: recording.notes ?? "" });
  const [saving, setSaving] = useState(false);
  const [editingTitle, setEditingTitle] = useState(false);
  const [title, setTitle] = useState(recording.title);
  const [favorite, setFavorite] = useState(recording.is_favorite);
  const [lines, setLines] = useState<Line[]>([]);
  const [loading, setLoading] = useState(!live);
  const [elapsed, setElapsed] = useState(0);
  const [paused, setPaused] = useState(false);
  const [levels, setLevels] = useState({ mic: 0, speaker: 0 });
  const [hoverMeter, setHoverMeter] = useState(false);
  const [panel, setPanel] = useState<{ open: boolean; tab: "transcript" | "ai" }>({ open: live, tab: "transcript" });
  const [upload, setUpload] = useState<{ stage: Stage; progress: number; callId: string | null }>({ stage: "idle", progress: 0, callId: null });
  const [duration, setDuration] = useState(recording.duration ?? 0);
  const [audioPath, setAudioPath] = useState<string | null>(null);
  const busy = useRef(false);
  const stopping = useRef(false);
  const shownId = useRef(id);
  const prevLive = useRef(live);
  const recRef = useRef(recording);
  recRef.current = recording;

  // Per-recording reset and load.
  useEffect(() => {
    shownId.current = id;
    setNotes({ id, saved: recording.notes ?? "", edited: recording.notes ?? "" });
    setSaving(false);
    setEditingTitle(false);
    setTitle(recording.title);
    setFavorite(recording.is_favorite);
    setLines([]);
    setPaused(false);
    setLevels({ mic: 0, speaker: 0 });
    setPanel({ open: live, tab: "transcript" });
    setUpload({ stage: "idle", progress: 0, callId: null });
    setDuration(recording.duration ?? 0);
    setAudioPath(null);
    void load(live);
  }, [id]);

  const stillShown = (rid: string) => shownId.current === rid;

  async function load(isLive: boolean) {
    const rid = id;
    const given = recRef.current;
    if (!isLive) setLoading(true);
    try {
      try {
        const row = await readRow(rid);
        if (row && stillShown(rid)) {
          if (!isLive && typeof row.duration === "number") setDuration(row.duration);
          if (typeof row.notes === "string") setNotes((n) => (n.id === rid ? { id: rid, saved: row.notes, edited: row.notes } : n));
        }
      } catch {
        // the given copy stands
      }
      if (!isLive) {
        const p = await ipc().invoke("get_recording_audio_path", { recordingId: rid });
        if (!stillShown(rid)) return;
        if (p) setAudioPath(p);
        else console.warn("[RecordingDetail] No audio file for", rid);
      }
      if (!given.notes) {
        const file = notesFromFile(await ipc().invoke("load_recording_notes_file", { recordingId: rid }));
        if (file && stillShown(rid)) setNotes((n) => (n.id === rid ? { id: rid, saved: file, edited: file } : n));
      }
      const text = given.transcript || (await ipc().invoke("load_recording_transcript_file", { recordingId: rid }));
      if (stillShown(rid)) setLines(parseTranscript(text ?? ""));
    } catch (e) {
      console.error("Failed to load recording:", e);
    } finally {
      if (stillShown(rid)) setLoading(false);
    }
  }

  // Live flag changes for the same recording.
  useEffect(() => {
    const was = prevLive.current;
    prevLive.current = live;
    if (was === live) return;
    if (!live) {
      stopping.current = false;
      setPaused(false);
      setLevels({ mic: 0, speaker: 0 });
      void afterStop(id);
    } else {
      void load(true);
    }
  }, [live]);

  async function afterStop(rid: string) {
    try {
      const row = await readRow(rid);
      if (row && typeof row.duration === "number" && stillShown(rid)) setDuration(row.duration);
    } catch {
      // keep the duration shown
    }
    for (let n = 1; n <= 5; n++) {
      try {
        const p = await ipc().invoke("get_recording_audio_path", { recordingId: rid });
        if (p) {
          if (stillShown(rid)) setAudioPath(p);
          return;
        }
      } catch {
        // counts as a miss
      }
      console.log(`[RecordingDetail] Audio not ready, retry ${n}/5`);
      if (n < 5) await new Promise((r) => setTimeout(r, 500));
    }
    console.error("[RecordingDetail] Failed to load audio after all retries");
  }

  // Live events.
  useEffect(() => {
    const bus = ipc();
    if (!live) {
      return bus.listen("recording-audio-ready", (p) => {
        if (p !== id) return;
        bus
          .invoke("get_recording_audio_path", { recordingId: id })
          .then((path) => path && stillShown(id) && setAudioPath(path))
          .catch((e) => console.error("[RecordingDetail] Failed to find the audio:", e));
      });
    }
    bus
      .invoke("get_recording_status")
      .then((s) => s?.is_paused && setPaused(true))
      .catch((e) => console.error("[RecordingDetail] Failed to read the status:", e));
    const offs = [
      bus.listen("transcript", (p) => {
        const ev = p as { text?: unknown; source?: unknown } | null;
        if (typeof ev?.text === "string") setLines((l) => addLiveLine(l, ev.text as string, ev.source));
      }),
      bus.listen("audio-levels", (p) => {
        const v = p as { mic?: number; speaker?: number } | null;
        setLevels({ mic: Number(v?.mic) || 0, speaker: Number(v?.speaker) || 0 });
      }),
      bus.listen("recording-paused", () => setPaused(true)),
      bus.listen("recording-resumed", () => setPaused(false)),
    ];
    return () => offs.forEach((f) => f());
  }, [live, id]);

  useEffect(() => {
    if (!live || paused) return;
    const tick = () => setElapsed(elapsedSince(recRef.current.created_at));
    tick();
    const t = setInterval(tick, 1000);
    return () => clearInterval(t);
  }, [live, paused, id]);

  // Notes autosave, one second after the last change.
  useEffect(() => {
    if (notes.id !== id || notes.edited === notes.saved) {
      setSaving(false);
      return;
    }
    setSaving(true);
    const { edited } = notes;
    const t = setTimeout(async () => {
      try {
        const row = await readRow(id);
        if (row) await ipc().invoke("update_recording", { recording: { ...row, notes: edited } });
        const heading = row?.title ?? recRef.current.title;
        await ipc().invoke("save_recording_notes_file", { recordingId: id, content: notesFileContent(heading, edited) });
        setNotes((n) => (n.id === id ? { ...n, saved: edited } : n));
        track("notes_saved", { note_length: edited.length });
      } catch (e) {
        showFailure("Failed to auto-save notes:", e);
      }
    }, NOTES_SAVE_MS);
    return () => clearTimeout(t);
  }, [notes, id]);

  const saveTitle = async () => {
    try {
      const row = await readRow(id);
      if (row) await ipc().invoke("update_recording", { recording: { ...row, title, visited_at: new Date().toISOString() } });
      setEditingTitle(false);
      onUpdate({ ...recRef.current, title });
    } catch (e) {
      showFailure("Failed to update title", e);
    }
  };

  const toggleFavorite = async () => {
    const next = !favorite;
    setFavorite(next);
    try {
      await ipc().invoke("toggle_favorite", { id });
      onUpdate({ ...recRef.current, is_favorite: next });
    } catch (e) {
      showFailure("Failed to toggle favorite:", e);
      setFavorite(!next);
    }
  };

  const remove = async () => {
    if (!confirm("Are you sure you want to delete this recording?")) return;
    try {
      await ipc().invoke("delete_recording", { id });
      onBack();
    } catch (e) {
      showFailure("Failed to delete recording:", e);
    }
  };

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

  const startUpload = async () => {
    if (live || upload.stage !== "idle") return;
    if (upload.callId) {
      const base = cloudWebBase(getFlag(Keys.useStaging));
      if (!base) return;
      const url = `${base}/calls/${encodeURIComponent(upload.callId)}`;
      ipc()
        .invoke("open_url", { url })
        .catch((e) => console.error("[RecordingDetail] Failed to open the call:", e));
      return;
    }
    const rid = id;
    const callId = await uploadRecording(rid, title.trim() ? title : recRef.current.title, (stage, progress) => {
      if (stillShown(rid)) setUpload((u) => ({ ...u, stage, progress }));
    });
    if (callId && stillShown(rid)) setUpload((u) => ({ ...u, callId }));
  };

  const togglePanel = (tab: "transcript" | "ai") => {
    if (panel.open && panel.tab === tab) return setPanel({ ...panel, open: false });
    setPanel({ open: true, tab });
    if (tab === "transcript") track("transcript_panel_opened");
    else track("ai_chat_opened", { context: "recording_detail" });
  };

  const chat = useChat(id, lines, () => setPanel({ open: true, tab: "ai" }));
  const player = usePlayer(live ? null : audioPath ? mediaUrl(audioPath) : null, duration);

  if (loading && !live) {
    return (
      <div class="detail-loading" aria-busy="true">
        <div class="ph ph-title" />
        <div class="ph ph-sub" />
        <div class="ph ph-block" />
      </div>
    );
  }

  const uploadLabel = upload.callId
    ? "Uploaded"
    : upload.stage === "converting"
      ? "Converting..."
      : upload.stage === "uploading"
        ? `${Math.round(upload.progress)}%`
        : "Upload";
  const webLink = !!cloudWebBase(getFlag(Keys.useStaging));
  const bar = (v: number, floor: number) => `${Math.max(floor, Math.min(100, v))}%`;
  return (
    <div class="recording-detail" data-id={id} data-mode={live ? "live" : "playback"}>
      <div class="detail-topbar">
        {live ? (
          <span class={`status-pill ${paused ? "paused" : "recording"}`}>
            <span class="dot" /> {paused ? "Paused" : "Recording"} {formatClock(elapsed)}
          </span>
        ) : (
          <button class="icon-btn" title="Show in Folder" aria-label="Show in Folder"
            onClick={() =>
              ipc()
                .invoke("audio_open", { sessionId: id })
                .catch((e) => {
                  console.error("Failed to open the folder", e);
                  showErrorToast("Could not show the recording's folder", { description: errorText(e) });
                })
            }>
            <FolderIcon />
          </button>
        )}
        <button class={`icon-btn star ${favorite ? "on" : ""}`} aria-label={favorite ? "Remove from favorites" : "Add to favorites"} onClick={() => void toggleFavorite()}>
          {favorite ? "★" : "☆"}
        </button>
        {!live ? (
          <button class="icon-btn" title="Delete recording" aria-label="Delete recording" onClick={() => void remove()}>
            <TrashIcon />
          </button>
        ) : null}
      </div>
      <div class="detail-column">
        {editingTitle ? (
          <input
            class="title-input"
            value={title}
            ref={(el) => el?.focus()}
            onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void saveTitle();
              if (e.key === "Escape") {
                setTitle(recRef.current.title);
                setEditingTitle(false);
              }
            }}
            onBlur={() => editingTitle && void saveTitle()}
          />
        ) : (
          <h1 class="detail-title" onClick={() => setEditingTitle(true)}>{title}</h1>
        )}
        <div class="chips">
          <span class="chip">{dateChip(recording.created_at)}</span>
          <span class="chip">Me</span>
          <button
            class={`chip upload-chip ${upload.callId ? "uploaded" : ""}`}
            disabled={live || upload.stage !== "idle" || (!!upload.callId && !webLink)}
            title={upload.callId ? (webLink ? "Open in Ostrel" : "The Ostrel web app's address is not configured in this build") : "Upload to Ostrel"}
            onClick={() => void startUpload()}
          >
            <UploadIcon /> {uploadLabel}
          </button>
          {saving ? <span class="saving muted">Saving...</span> : null}
        </div>
        <textarea
          class="notes"
          placeholder="Write notes..."
          value={notes.id === id ? notes.edited : ""}
          onInput={(e) => {
            const v = (e.target as HTMLTextAreaElement).value;
            setNotes((n) => (n.id === id ? { ...n, edited: v } : n));
          }}
        />
      </div>
      {panel.open ? (
        <ChatPanel
          tab={panel.tab}
          onTab={(tab) => setPanel({ open: true, tab })}
          live={live}
          lines={lines}
          chat={chat}
        />
      ) : null}
      <div class="bottom-bar">
        {live ? (
          <>
            <button
              class="pause-meter"
              title={paused ? "Resume recording" : "Pause recording"}
              aria-label={paused ? "Resume recording" : "Pause recording"}
              onMouseEnter={() => setHoverMeter(true)}
              onMouseLeave={() => setHoverMeter(false)}
              onClick={() =>
                paused ? void liveControl("resume_recording", "Failed to resume recording:") : void liveControl("pause_recording", "Failed to pause recording:")
              }
            >
              {paused ? (
                "Resume"
              ) : hoverMeter ? (
                <PauseIcon />
              ) : (
                <span class="meter-bars">
                  <i style={{ height: bar(levels.mic * 1500, 20) }} />
                  <i style={{ height: bar((levels.mic + levels.speaker) * 750, 30) }} />
                  <i style={{ height: bar(levels.speaker * 1500, 15) }} />
                </span>
              )}
            </button>
            <span class="chevron">⌄</span>
            <button class="stop-btn" title="Stop recording" aria-label="Stop recording" onClick={() => void stop()}>■</button>
          </>
        ) : (
          <Player player={player} />
        )}
        <span class="divider" />
        <button class={`toggle ${panel.open && panel.tab === "transcript" ? "active" : ""}`} onClick={() => togglePanel("transcript")}>
          <FileTextIcon /> Transcript {panel.open && panel.tab === "transcript" ? "⌄" : "⌃"}
        </button>
        <span class="divider" />
        <button class={`toggle ${panel.open && panel.tab === "ai" ? "active" : ""}`} onClick={() => togglePanel("ai")}>
          <SparklesIcon /> AI {panel.open && panel.tab === "ai" ? "⌄" : "⌃"}
        </button>
      </div>
    </div>
  );
}
