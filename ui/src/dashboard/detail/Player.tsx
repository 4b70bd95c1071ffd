// The playback bar: an audio element on the recording's media URL, play or pause, seek, stop. Play
// also makes sure the file is still there (with "Keep audio files" off it is deleted 10 s after
// the stop); without it, the bar says there is no audio instead of playing nothing.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatClock } from "../recording";

export interface PlayerState {
  url: string | null;
  audio: { current: HTMLAudioElement | null };
  playing: boolean;
  position: number;
  duration: number;
  setPlaying: (p: boolean) => void;
  setPosition: (s: number) => void;
  setDuration: (s: number) => void;
  /** Why there is no audio to play (shown in the bar), or null. */
  noAudio: string | null;
  /**
   * Looks for the audio file again: true when it is there (its URL then set); otherwise the bar
   * shows why, and with `tell` a toast says so too.
   */
  check: (tell: boolean) => Promise<boolean>;
  /** Set to play as soon as the element has loaded the URL being set. */
  playNext: { current: boolean };
}

export function usePlayer(
  url: string | null,
  initialDuration: number,
  audioCheck: { noAudio: string | null; check: (tell: boolean) => Promise<boolean> },
): PlayerState {
  const audio = useRef<HTMLAudioElement | null>(null);
  const playNext = useRef(false);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(initialDuration);
  useEffect(() => setDuration(initialDuration), [initialDuration]);
  useEffect(() => {
    const a = audio.current;
    setPlaying(false);
    setPosition(0);
    if (a && url) {
      a.load();
      a.volume = 1;
      if (playNext.current) a.addEventListener("loadeddata", () => void play(a), { once: true });
    }
    playNext.current = false;
  }, [url]);
  return { url, audio, playing, position, duration, setPlaying, setPosition, setDuration, ...audioCheck, playNext };
}

const play = (a: HTMLAudioElement) => a.play().catch((e) => console.error("[RecordingDetail] Playback refused:", e));

export function Player({ player: p }: { player: PlayerState }) {
  const toggle = async () => {
    if (p.playing) return p.audio.current?.pause();
    const a = p.audio.current;
    if (!a || !p.url) {
      // No URL yet: the element plays once it has loaded the one the check finds.
      p.playNext.current = true;
      if (!(await p.check(true))) p.playNext.current = false;
      return;
    }
    // Played within the click itself, not after the file's look-up (a round trip to the native
    // side, slow while it is busy), and play() loads what the element still lacks (a load() first
    // would start its pipeline anew). The file is looked for meanwhile; when it is gone the
    // element stops and the bar says why.
    void play(a);
    if (!(await p.check(true))) a.pause();
  };
  const stop = () => {
    const a = p.audio.current;
    if (!a) return;
    a.pause();
    a.currentTime = 0;
    p.setPosition(0);
  };
  const seek = (e: MouseEvent) => {
    const a = p.audio.current;
    const el = e.currentTarget as HTMLElement;
    if (!a || !p.duration) return;
    const frac = Math.min(1, Math.max(0, (e.clientX - el.getBoundingClientRect().left) / el.clientWidth));
    a.currentTime = frac * p.duration;
    p.setPosition(a.currentTime);
  };
  return (
    <>
      {p.url ? (
        <audio
          ref={p.audio}
          src={p.url}
          preload="metadata"
          data-player=""
          onTimeUpdate={(e) => p.setPosition((e.target as HTMLAudioElement).currentTime)}
          onLoadedMetadata={(e) => {
            const d = (e.target as HTMLAudioElement).duration;
            if (Number.isFinite(d)) p.setDuration(d);
            console.info(`[RecordingDetail] Audio loaded: ${Math.round(d)} s`);
          }}
          onPlay={() => p.setPlaying(true)}
          onPlaying={() => console.info("[RecordingDetail] Playback started")}
          onPause={() => p.setPlaying(false)}
          onEnded={() => p.setPlaying(false)}
          onError={() => {
            p.setPlaying(false);
            void p.check(false);
          }}
        />
      ) : null}
      <button class="play-btn" aria-label={p.playing ? "Pause" : "Play"} onClick={() => void toggle()}>
        {p.playing ? (
          <span class="live-bars"><i /><i /><i /></span>
        ) : (
          "▶"
        )}
      </button>
      {p.url ? (
        <>
          <div
            class="progress"
            onClick={seek}
            role="progressbar"
            aria-label="Playback position"
            aria-valuemin={0}
            aria-valuemax={Math.round(p.duration)}
            aria-valuenow={Math.round(p.position)}
          >
            <div class="progress-fill" style={{ width: `${p.duration ? Math.min(100, (p.position / p.duration) * 100) : 0}%` }} />
          </div>
          <span class="position">{formatClock(p.position)}</span>
        </>
      ) : p.noAudio ? (
        <span class="no-audio muted" data-no-audio="" title={p.noAudio}>
          No audio
        </span>
      ) : (
        // While the file is looked for (after a stop it takes a moment to appear), the bar keeps
        // the room of the position it will show, so the controls beside it do not move under the
        // pointer when it comes.
        <span class="position-slot" aria-hidden="true">
          <span class="progress-room" />
          <span>{formatClock(0)}</span>
        </span>
      )}
      <button class="stop-btn" aria-label="Stop playback" onClick={stop}>■</button>
    </>
  );
}
