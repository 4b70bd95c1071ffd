// The General tab's audio card: microphone, system audio and the sample rate.
import { ipc } from "../../ipc/ipc";
import { Card, Row, Select, type Option } from "../../ui/controls";
import type { AudioDevices } from "./useAudioDevices";

const RATES: Option[] = [
  { value: "16000", label: "16 kHz (Low CPU, recommended)" },
  { value: "22050", label: "22 kHz (Balanced)" },
  { value: "44100", label: "44.1 kHz (CD quality)" },
  { value: "48000", label: "48 kHz (Studio quality)" },
];

export function AudioDevicesCard({ d }: { d: AudioDevices }) {
  const bus = ipc();
  const { mic, speaker, micStored, speakerStored, rate, setRate, deviceOptions, chooseDevice } = d;
  return (
    <Card title="Audio Devices" hint="Uses your system defaults automatically. Only change if you have multiple devices.">
      <Row title="Microphone" hint={micStored === null ? "(Using System Default)" : undefined}>
        <Select label="Microphone" value={mic} options={deviceOptions(["Input"])} onChange={(v) => chooseDevice("mic", v)} />
      </Row>
      <Row title="System Audio" hint={speakerStored === null ? "(Using System Default)" : undefined}>
        <Select
          label="System Audio"
          value={speaker}
          options={deviceOptions(["Loopback", "Output"])}
          onChange={(v) => chooseDevice("speaker", v)}
        />
      </Row>
      <Row title="Audio Quality" hint="Lower rates use less CPU. 16 kHz is sufficient for transcription.">
        <Select
          label="Audio Quality"
          value={String(rate)}
          options={RATES}
          onChange={(v) =>
            void bus.invoke("set_sample_rate", { rate: Number(v) }).then(
              () => setRate(Number(v)),
              (e) => console.error("Failed to set sample rate", e),
            )
          }
        />
      </Row>
    </Card>
  );
}
