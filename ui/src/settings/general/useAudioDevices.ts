// The General tab's audio devices and quality: the listed devices, the stored choices (or the system
// default) and the sample rate.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { getItem, Keys, removeItem, setItem } from "../../storage";
import type { Option } from "../../ui/controls";
import { asList, useSetting } from "../apply";

export interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
  device_type: string;
}

export const DEFAULT_CHOICE = "__default__";

/**
 * The stored device when it is listed, else the list's default, else the entry "Use System
 * Default" (no listed device is the system's default): the list shows that entry, not a second
 * line that says the same.
 */
export function pickDevice(devices: AudioDevice[], stored: string | null, kind: "mic" | "speaker"): string {
  if (stored && devices.some((d) => d.id === stored)) return stored;
  if (kind === "mic") return devices.find((d) => d.device_type === "Input" && d.is_default)?.id ?? DEFAULT_CHOICE;
  return (
    devices.find((d) => d.device_type === "Loopback")?.id ??
    devices.find((d) => d.device_type === "Output" && d.is_default)?.id ??
    DEFAULT_CHOICE
  );
}

export function useAudioDevices() {
  const bus = ipc();
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [mic, setMic] = useState(DEFAULT_CHOICE);
  const [speaker, setSpeaker] = useState(DEFAULT_CHOICE);
  const [micStored, setMicStored] = useState(getItem(Keys.preferredMicDevice));
  const [speakerStored, setSpeakerStored] = useState(getItem(Keys.preferredSpeakerDevice));
  const [rate, setRate, loadRate] = useSetting(16000);

  useEffect(() => {
    void (async () => {
      try {
        const list = asList<AudioDevice>(await bus.invoke("list_audio_devices"));
        setDevices(list);
        setMic(pickDevice(list, getItem(Keys.preferredMicDevice), "mic"));
        setSpeaker(pickDevice(list, getItem(Keys.preferredSpeakerDevice), "speaker"));
        loadRate(Number(await bus.invoke("get_sample_rate")));
      } catch (e) {
        console.warn("Failed to list devices", e);
      }
    })();
  }, []);

  const deviceOptions = (types: string[]): Option[] => [
    { value: DEFAULT_CHOICE, label: "Use System Default" },
    ...devices
      .filter((d) => types.includes(d.device_type))
      .map((d) => ({ value: d.id, label: d.name + (d.is_default ? " ✓" : "") })),
  ];
  const chooseDevice = (kind: "mic" | "speaker", v: string) => {
    const key = kind === "mic" ? Keys.preferredMicDevice : Keys.preferredSpeakerDevice;
    if (v === DEFAULT_CHOICE) removeItem(key);
    else setItem(key, v);
    const stored = v === DEFAULT_CHOICE ? null : v;
    (kind === "mic" ? setMicStored : setSpeakerStored)(stored);
    (kind === "mic" ? setMic : setSpeaker)(pickDevice(devices, stored, kind));
  };

  return { mic, speaker, micStored, speakerStored, rate, setRate, deviceOptions, chooseDevice };
}

export type AudioDevices = ReturnType<typeof useAudioDevices>;
