// The player's audio element: play or pause, skips, volume and mute, reloaded when its file changes.
import { useEffect, useRef, useState } from "preact/hooks";

export interface AudioControls {
  audio: { current: HTMLAudioElement | null };
  playing: boolean;
  setPlaying: (p: boolean) => void;
  position: number;
  setPosition: (s: number) => void;
  volume: number;
  setVolume: (v: number) => void;
  muted: boolean;
  setMuted: (m: boolean) => void;
  toggle: () => void;
  skip: (d: number) => void;
}

export function useAudioControls(url: string | null, duration: number, setError: (e: string) => void): AudioControls {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);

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

  return { audio, playing, setPlaying, position, setPosition, volume, setVolume, muted, setMuted, toggle, skip };
}
