// The player's audio element and its bar: skips, play or pause, position, seek, mute and volume.
import { clock } from "../recordings-logic";
import type { AudioControls } from "./useAudioControls";
import type { PlayerRecording } from "./usePlayerRecording";

export function AudioBar({ c, rec }: { c: AudioControls; rec: PlayerRecording }) {
  const { audio, playing, position, volume, muted } = c;
  const { url, duration, setDuration, setError } = rec;
  return (
    <>
      {url && (
        <audio
          ref={audio}
          src={url}
          preload="metadata"
          muted={muted}
          onTimeUpdate={(e) => c.setPosition((e.target as HTMLAudioElement).currentTime)}
          onLoadedMetadata={(e) => {
            const d = (e.target as HTMLAudioElement).duration;
            if (Number.isFinite(d)) setDuration(d);
          }}
          onPlay={() => c.setPlaying(true)}
          onPause={() => c.setPlaying(false)}
          onEnded={() => c.setPlaying(false)}
          onError={() => setError("Failed to play audio")}
        />
      )}
      <div class="audio-bar row">
        <button class="btn small" onClick={() => c.skip(-10)}>
          Back 10s
        </button>
        <button class="btn small" disabled={!url} aria-label={playing ? "Pause" : "Play"} onClick={c.toggle}>
          {playing ? "❚❚" : "▶"}
        </button>
        <button class="btn small" onClick={() => c.skip(10)}>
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
        <button class="btn small" aria-label={muted ? "Unmute" : "Mute"} onClick={() => c.setMuted(!muted)}>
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
            c.setVolume(v);
            if (audio.current) audio.current.volume = v;
          }}
        />
      </div>
    </>
  );
}
