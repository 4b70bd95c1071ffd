// One recording in the Recent Recordings window: playback with skips and volume, the transcript,
// notes edited with Save and Cancel, rename, upload and showing the file.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../analytics";
import { cloudWebBase } from "../build-config";
import type { Recording } from "../dashboard/recording";
import { notesFileContent, notesFromFile } from "../dashboard/detail/notes";
import { errorText, ipc } from "../ipc/ipc";
import { mediaUrl } from "../ipc/shell";
import { getFlag, getItem, Keys } from "../storage";
import { clock, fileLines, lineLabel, rowLines, type Line } from "./recordings-logic";

export function RecordingPlayer({ recording: r, onClose }: { recording: Recording; onClose: () => void }) {
  const bus = ipc();
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(typeof r.duration === "number" ? r.duration : 0);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [url, setUrl] = useState<string | null>(null);
  const [transcript, setTranscript] = useState(r.transcript ?? "");
  const [lines, setLines] = useState<Line[]>(r.transcript ? rowLines(r.transcript) : []);
  const [notes, setNotes] = useState(r.notes ?? "");
  const [edited, setEdited] = useState(r.notes ?? "");
  const [editingNotes, setEditingNotes] = useState(false);
  const [editingTitle, setEditingTitle] = useState(false);
  const [title, setTitle] = useState(r.title);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [upload, setUpload] = useState<{ busy: boolean; progress: number; stage: "idle" | "converting" | "uploading" }>({ busy: false, progress: 0, stage: "idle" });
  const [callId, setCallId] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void (async () => {
      setLoading(true);
      setError(null);
      try {
        const row = await bus.invoke("get_recording", { id: r.id }).catch(() => null);
        if (row && typeof row.duration === "number") setDuration(row.duration);
        if (row && typeof row.notes === "string") {
          setNotes(row.notes);
          setEdited(row.notes);
        }
        const path = await bus.invoke("get_recording_audio_path", { recordingId: r.id });
        if (!live) return;
        if (path) setUrl(mediaUrl(path));
        else setError("No audio file found for this recording");
        if (!r.transcript) {
          const t = await bus.invoke("get_recording_transcript", { recordingId: r.id });
          if (t) {
            setTranscript(t);
            setLines([{ text: t, timestamp: Date.now(), source: "mixed" }]);
          }
        }
      } catch {
        if (live) setError("Failed to load recording");
      } finally {
        if (live) setLoading(false);
      }
    })();
    if (!r.notes)
      bus.invoke("load_recording_notes_file", { recordingId: r.id }).then(
        (t) => {
          if (live && t) {
            setNotes(notesFromFile(t));
            setEdited(notesFromFile(t));
          }
        },
        () => {},
      );
    if (!r.transcript)
      bus.invoke("load_recording_transcript_file", { recordingId: r.id }).then(
        (t) => {
          if (live && t) {
            setTranscript(t);
            setLines(fileLines(t));
          }
        },
        () => {},
      );
    const off = bus.listen("recording-audio-ready", (p) => {
      if (p === r.id)
        bus.invoke("get_recording_audio_path", { recordingId: r.id }).then((path) => path && setUrl(mediaUrl(path)), () => {});
    });
    return () => {
      live = false;
      off();
    };
  }, [r.id, r.transcript]);
  useEffect(() => {
    const a = audio.current;
    if (!a) return;
    a.load();
    a.volume = volume;
    setPlaying(false);
    setPosition(0);
  }, [url]);

  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (playing) return a.pause();
    const play = () => a.play().catch(() => setError("Unable to start playback"));
    if (a.readyState < 2) {
      a.addEventListener("loadeddata", () => void play(), { once: true });
      a.load();
    } else void play();
  };
  const skip = (d: number) => {
    const a = audio.current;
    if (!a) return;
    a.currentTime = Math.max(0, Math.min(duration, a.currentTime + d));
    setPosition(a.currentTime);
  };
  const saveTitle = async () => {
    try {
      const row = await bus.invoke("get_recording", { id: r.id });
      if (row) await bus.invoke("update_recording", { recording: { ...row, title, visited_at: new Date().toISOString() } });
      setEditingTitle(false);
      setTimeout(() => location.reload(), 100);
    } catch (e) {
      alert("Failed to update title: " + errorText(e));
    }
  };
  const saveNotes = async () => {
    try {
      const row = await bus.invoke("get_recording", { id: r.id });
      if (row) {
        await bus.invoke("update_recording", { recording: { ...row, notes: edited } });
        await bus.invoke("save_recording_notes_file", { recordingId: r.id, content: notesFileContent(row.title, edited) });
      }
      setNotes(edited);
      setEditingNotes(false);
    } catch {
      setError("Failed to save notes");
    }
  };
  const doUpload = async () => {
    if ((await bus.invoke("is_authenticated").catch(() => false)) !== true) return alert("Please login to Ostrel in Settings first");
    const workspaceId = getItem(Keys.selectedWorkspace);
    if (!workspaceId) return alert("Please select a workspace in Settings");
    const filePath = await bus.invoke("get_recording_audio_path", { recordingId: r.id }).catch(() => null);
    if (!filePath) return alert("No audio file found for this recording");
    setUpload({ busy: true, progress: 0, stage: "converting" });
    const off = bus.listen("upload-progress", (p) => {
      const progress = Number((p as { progress?: unknown } | null)?.progress);
      setUpload({ busy: true, progress: Number.isFinite(progress) ? progress : 0, stage: "uploading" });
    });
    try {
      const id = await bus.invoke("upload_recording", { filePath, workspaceId, useStaging: getFlag(Keys.useStaging) });
      setCallId(id);
      track("recording_uploaded");
    } catch (e) {
      alert("Upload failed: " + errorText(e));
    } finally {
      off();
      setUpload({ busy: false, progress: 0, stage: "idle" });
    }
  };

  if (loading)
    return (
      <div class="player-screen">
        <span class="spinner" /> Loading recording...
      </div>
    );
  if (error)
    return (
      <div class="player-screen error-panel" data-error="">
        <div class="row-between">
          <h3>Error</h3>
          <button aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <p>{error}</p>
      </div>
    );
  return (
    <div class="player-screen" data-player-for={r.id}>
      <div class="row-between">
        <div>
          {editingTitle ? (
            <div class="row">
              <input
                class="text"
                aria-label="Title"
                value={title}
                onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void saveTitle();
                  if (e.key === "Escape") {
                    setTitle(r.title);
                    setEditingTitle(false);
                  }
                }}
              />
              <button class="btn small" aria-label="Save title" onClick={() => void saveTitle()}>
                ✓
              </button>
            </div>
          ) : (
            <h2>
              {r.title}{" "}
              <button class="btn small" title="Rename" aria-label="Rename" onClick={() => setEditingTitle(true)}>
                ✎
              </button>
            </h2>
          )}
          <p class="muted">
            {new Date(r.created_at).toLocaleString()} • {clock(duration)}
          </p>
        </div>
        <button aria-label="Close player" onClick={onClose}>
          ×
        </button>
      </div>
      {url && (
        <audio
          ref={audio}
          src={url}
          preload="metadata"
          muted={muted}
          onTimeUpdate={(e) => setPosition((e.target as HTMLAudioElement).currentTime)}
          onLoadedMetadata={(e) => {
            const d = (e.target as HTMLAudioElement).duration;
            if (Number.isFinite(d)) setDuration(d);
          }}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={() => setPlaying(false)}
          onError={() => setError("Failed to play audio")}
        />
      )}
      <div class="audio-bar row">
        <button class="btn small" onClick={() => skip(-10)}>
          Back 10s
        </button>
        <button class="btn small" disabled={!url} aria-label={playing ? "Pause" : "Play"} onClick={toggle}>
          {playing ? "❚❚" : "▶"}
        </button>
        <button class="btn small" onClick={() => skip(10)}>
          Forward 10s
        </button>
        <span class="muted">{clock(position)}</span>
        <div
          class="seek"
          onClick={(e) => {
            const a = audio.current;
            const el = e.currentTarget as HTMLElement;
            if (!a || !duration) return;
            a.currentTime = ((e.clientX - el.getBoundingClientRect().left) / el.clientWidth) * duration;
          }}
        >
          <div class="seek-fill" style={{ width: `${duration ? (position / duration) * 100 : 0}%` }} />
        </div>
        <span class="muted">{clock(duration)}</span>
        <button class="btn small" aria-label={muted ? "Unmute" : "Mute"} onClick={() => setMuted(!muted)}>
          {muted ? "🔇" : "🔊"}
        </button>
        <input
          type="range"
          aria-label="Volume"
          min={0}
          max={1}
          step={0.1}
          value={volume}
          onInput={(e) => {
            const v = Number((e.currentTarget as HTMLInputElement).value);
            setVolume(v);
            if (audio.current) audio.current.volume = v;
          }}
        />
      </div>
      <div class="row">
        {callId ? (
          <button
            class="btn"
            title="Open in Ostrel"
            onClick={() => void bus.invoke("open_url", { url: `${cloudWebBase(getFlag(Keys.useStaging))}/calls/${encodeURIComponent(callId)}` }).catch(() => {})}
          >
            Open in Ostrel
          </button>
        ) : (
          <button class="btn" title="Upload to Ostrel" disabled={upload.busy} onClick={() => void doUpload()}>
            {upload.stage === "converting" ? "Converting..." : upload.stage === "uploading" ? `Uploading ${Math.round(upload.progress)}%` : "Upload"}
          </button>
        )}
        <button
          class="btn"
          title="Show in the file manager"
          onClick={() => void bus.invoke("audio_open", { sessionId: r.id }).catch(() => setError("Failed to open file location"))}
        >
          Show File
        </button>
      </div>
      <div class="panes">
        <section class="card" data-pane="transcript">
          <h3>Transcript</h3>
          {lines.length > 0 ? (
            lines.map((l) => (
              <p class={`line line-${l.source}`} data-source={l.source}>
                <strong class={`speaker speaker-${l.source}`}>{lineLabel(l.source)}:</strong> {l.text}
              </p>
            ))
          ) : transcript ? (
            <p>{transcript}</p>
          ) : (
            <p class="muted">No transcript available. Transcription will be added when Whisper is connected.</p>
          )}
        </section>
        <section class="card" data-pane="notes">
          <div class="row-between">
            <h3>Notes</h3>
            {editingNotes ? (
              <div class="row">
                <button class="btn small" onClick={() => void saveNotes()}>
                  Save
                </button>
                <button
                  class="btn small"
                  onClick={() => {
                    setEdited(notes);
                    setEditingNotes(false);
                  }}
                >
                  Cancel
                </button>
              </div>
            ) : (
              <button
                class="btn small"
                title="Edit notes"
                onClick={() => {
                  setEdited(notes);
                  setEditingNotes(true);
                }}
              >
                Edit
              </button>
            )}
          </div>
          {editingNotes ? (
            <textarea
              class="text notes-area"
              placeholder="Add notes for this recording..."
              value={edited}
              onInput={(e) => setEdited((e.currentTarget as HTMLTextAreaElement).value)}
            />
          ) : notes ? (
            <p class="pre">{notes}</p>
          ) : (
            <p class="muted">No notes for this recording.</p>
          )}
        </section>
      </div>
    </div>
  );
}
