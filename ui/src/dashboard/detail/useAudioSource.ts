// The audio of the recording shown: its duration and file, found again when a recording stops (the
// file may take a moment to appear), when the audio is said to be ready and before playing, and
// the player on it.
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { mediaUrl } from "../../ipc/shell";
import type { Recording } from "../recording";
import { showErrorToast } from "../toasts";
import { usePlayer, type PlayerState } from "./Player";
import { readRow } from "../rows";

export interface AudioSource {
  player: PlayerState;
  setDuration: (s: number) => void;
  setAudioPath: (p: string) => void;
}

export function useAudioSource(recording: Recording, live: boolean, stillShown: (rid: string) => boolean): AudioSource {
  const id = recording.id;
  const [duration, setDuration] = useState(recording.duration ?? 0);
  const [audioPath, setAudioPath] = useState<string | null>(null);
  const [noAudio, setNoAudio] = useState<string | null>(null);
  const prevLive = useRef(live);

  useEffect(() => {
    setDuration(recording.duration ?? 0);
    setAudioPath(null);
    setNoAudio(null);
  }, [id]);

  useEffect(() => {
    const was = prevLive.current;
    prevLive.current = live;
    if (was && !live) void afterStop(id);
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

  useEffect(() => {
    if (live) return;
    const bus = ipc();
    return bus.listen("recording-audio-ready", (p) => {
      if (p !== id) return;
      bus
        .invoke("get_recording_audio_path", { recordingId: id })
        .then((path) => path && stillShown(id) && setAudioPath(path))
        .catch((e) => console.error("[RecordingDetail] Failed to find the audio:", e));
    });
  }, [live, id]);

  const check = async (tell: boolean): Promise<boolean> => {
    const rid = id;
    const path = await ipc()
      .invoke("get_recording_audio_path", { recordingId: rid })
      .catch((e) => {
        console.error("[RecordingDetail] Failed to find the audio:", e);
        return null;
      });
    if (!stillShown(rid)) return false;
    if (path) {
      setNoAudio(null);
      setAudioPath(path);
      return true;
    }
    const kept = await ipc()
      .invoke("get_keep_audio_files")
      .catch(() => true);
    const [title, why] = notKept(kept !== false);
    setAudioPath(null);
    setNoAudio(why);
    if (tell) showErrorToast(title, { description: why });
    return false;
  };

  const player = usePlayer(live ? null : audioPath ? mediaUrl(audioPath) : null, duration, { noAudio, check });
  return { player, setDuration, setAudioPath };
}

/** What the user is told when a recording's audio file is not there, by whether audio files are kept. */
function notKept(keeping: boolean): [string, string] {
  return keeping
    ? ["No audio for this recording", "Its audio file is no longer in the recording's folder."]
    : [
        "This recording's audio was not kept",
        '"Keep audio files locally" is off in Settings, so the audio is deleted 10 seconds after a recording stops. Its transcript and notes are kept.',
      ];
}
