// The General tab: audio devices and quality, recording switches, storage and meeting detection.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { getFlag, getItem, Keys, removeItem, setFlag, setItem } from "../storage";
import { Card, Row, Select, Switch, type Option } from "../ui/controls";
import { checkAccess } from "../setup/access";
import { applyChoice, asList, useSetting } from "./apply";
import { SwitchRow } from "./SwitchRow";

interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
  device_type: string;
}

const RATES: Option[] = [
  { value: "16000", label: "16 kHz (Low CPU, recommended)" },
  { value: "22050", label: "22 kHz (Balanced)" },
  { value: "44100", label: "44.1 kHz (CD quality)" },
  { value: "48000", label: "48 kHz (Studio quality)" },
];
const DAYS: Option[] = [7, 14, 30, 60, 90].map((d) => ({ value: String(d), label: `${d} days` }));
const SENSITIVITY: Option[] = [
  { value: "low", label: "Low (40%)" },
  { value: "medium", label: "Medium (60%)" },
  { value: "high", label: "High (85%)" },
  { value: "veryhigh", label: "Very High (95%)" },
];
const THRESHOLD = SENSITIVITY.slice(1);
const GRACE: Option[] = [
  { value: "15", label: "15 seconds" },
  { value: "30", label: "30 seconds" },
  { value: "60", label: "1 minute" },
  { value: "120", label: "2 minutes" },
];
const DEFAULT_CHOICE = "__default__";

/** The stored device when it is listed, else the list's default. */
export function pickDevice(devices: AudioDevice[], stored: string | null, kind: "mic" | "speaker"): string {
  if (stored && devices.some((d) => d.id === stored)) return stored;
  if (kind === "mic") return devices.find((d) => d.device_type === "Input" && d.is_default)?.id ?? "";
  return (
    devices.find((d) => d.device_type === "Loopback")?.id ??
    devices.find((d) => d.device_type === "Output" && d.is_default)?.id ??
    ""
  );
}

export function GeneralTab() {
  const bus = ipc();
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [mic, setMic] = useState("");
  const [speaker, setSpeaker] = useState("");
  const [micStored, setMicStored] = useState(getItem(Keys.preferredMicDevice));
  const [speakerStored, setSpeakerStored] = useState(getItem(Keys.preferredSpeakerDevice));
  const [rate, setRate, loadRate] = useSetting(16000);
  const [launch, setLaunch, loadLaunch] = useSetting(true);
  const [autoNotes, setAutoNotes] = useState(getFlag(Keys.autoOpenNotes));
  const [keepAudio, setKeepAudio, loadKeepAudio] = useSetting(true);
  const [autoDelete, setAutoDelete, loadAutoDelete] = useSetting(false);
  const [days, setDays, loadDays] = useSetting(30);
  const [detection, setDetection] = useState(true);
  const [autoRecord, setAutoRecord, loadAutoRecord] = useSetting(true);
  const [advanced, setAdvanced, loadAdvanced] = useSetting(false);
  const [sensitivity, setSensitivity, loadSensitivity] = useSetting("high");
  const [threshold, setThreshold, loadThreshold] = useSetting("high");
  const [autoStop, setAutoStop, loadAutoStop] = useSetting(false);
  const [grace, setGrace, loadGrace] = useSetting(30);
  const [hide, setHide, loadHide] = useSetting(false);
  const [automation, setAutomation] = useState(false);
  const [checking, setChecking] = useState(false);

  const checkPermissions = async () => {
    setChecking(true);
    const [, auto] = await Promise.all([checkAccess(), bus.invoke("check_automation_access").then((v) => v === true, () => false)]);
    setAutomation(auto);
    setChecking(false);
  };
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
    void (async () => {
      try {
        loadAutoRecord((await bus.invoke("get_auto_record_on_meeting")) === true);
        setDetection(true);
        loadAdvanced((await bus.invoke("get_advanced_detection")) === true);
        loadSensitivity(String(await bus.invoke("get_detection_sensitivity")));
        loadThreshold(String(await bus.invoke("get_auto_record_threshold")));
        loadAutoStop((await bus.invoke("get_auto_stop_enabled")) === true);
        loadGrace(Number(await bus.invoke("get_meeting_end_grace_period")));
        loadHide((await bus.invoke("get_menu_bar_mode")) === true);
      } catch (e) {
        console.error("Failed to load meeting settings", e);
      }
    })();
    bus.invoke("is_auto_launch_enabled").then(
      (v) => loadLaunch(v === true),
      (e) => console.error("Failed to load auto-launch setting", e),
    );
    void (async () => {
      try {
        loadKeepAudio((await bus.invoke("get_keep_audio_files")) === true);
        loadAutoDelete((await bus.invoke("get_auto_delete_enabled")) === true);
        loadDays(Number(await bus.invoke("get_auto_delete_days")));
      } catch (e) {
        console.error("Failed to load storage settings", e);
      }
    })();
    void checkPermissions();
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
  const off = !detection;
  return (
    <div class="settings-tab" data-tab="general">
      <h2>General Settings</h2>
      <p class="muted">Configure audio devices and recording preferences</p>
      <Card title="Audio Devices" hint="Uses your system defaults automatically. Only change if you have multiple devices.">
        <Row title="Microphone" hint={micStored === null ? "(Using System Default)" : undefined}>
          <Select label="Microphone" value={mic} options={deviceOptions(["Input"])} placeholder="Using system default" onChange={(v) => chooseDevice("mic", v)} />
        </Row>
        <Row title="System Audio" hint={speakerStored === null ? "(Using System Default)" : undefined}>
          <Select
            label="System Audio"
            value={speaker}
            options={deviceOptions(["Loopback", "Output"])}
            placeholder="Using system default"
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
      <Card>
        <SwitchRow
          title="Launch at login"
          hint="Start Ostrel when you log in"
          checked={launch}
          set={setLaunch}
          command="set_auto_launch"
          failure="Failed to set auto-launch"
        />
        <Row title="Auto-open notes on recording" hint="Open the notes panel when you start recording">
          <Switch
            label="Auto-open notes on recording"
            checked={autoNotes}
            onChange={(v) => {
              setFlag(Keys.autoOpenNotes, v);
              setAutoNotes(v);
            }}
          />
        </Row>
      </Card>
      <Card title="🗄 Storage" hint="Manage how recordings are stored locally">
        <SwitchRow
          title="Keep audio files locally"
          hint="Store the original audio recording on your device"
          checked={keepAudio}
          set={setKeepAudio}
          command="set_keep_audio_files"
          failure="Failed to set keep audio files"
        />
        <SwitchRow
          title="Auto-delete recordings"
          hint="Automatically delete recordings after a period of time"
          checked={autoDelete}
          set={setAutoDelete}
          command="set_auto_delete_enabled"
          failure="Failed to set auto delete"
        />
        {autoDelete && (
          <div class="indent">
            <Row title="Delete after" hint="Recordings older than this will be removed">
              <Select
                label="Delete after"
                value={String(days)}
                options={DAYS}
                onChange={(v) => void applyChoice(setDays, Number(v), "set_auto_delete_days", { days: Number(v) }, "Failed to set auto delete days")}
              />
            </Row>
          </div>
        )}
        <p class="note">
          <strong>Transcripts and notes are always preserved</strong>, even when audio files are deleted. Favorite recordings are never
          auto-deleted.
        </p>
      </Card>
      <Card title="Meeting Detection">
        <p class="note">
          <strong>Basic detection</strong> uses microphone activity, running apps, and network connections. No extra permissions needed.
        </p>
        {advanced && !automation && (
          <div class="warning" data-warning="automation">
            <strong>Browser Access Required</strong>
            <p>Advanced detection reads the browser windows' titles on the X display to find meeting addresses.</p>
            <button class="btn small" disabled={checking} onClick={() => void checkPermissions()}>
              {checking ? "Checking..." : "Recheck"}
            </button>
          </div>
        )}
        {advanced && automation && <p class="ok-note">Advanced detection ready</p>}
        <SwitchRow
          title="Enable meeting detection"
          hint="Detect meetings using mic, apps, and network"
          checked={detection}
          set={setDetection}
          command={(v) => (v ? "start_meeting_detection" : "stop_meeting_detection")}
          args={() => ({})}
          failure="Failed to toggle meeting detection"
        />
        <SwitchRow
          title="Advanced detection (browser URLs)"
          hint="Also check browser URLs from their window titles."
          off={off}
          checked={advanced}
          set={setAdvanced}
          command="set_advanced_detection"
          failure="Failed to set advanced detection"
        />
        <SwitchRow
          title="Auto-record on meeting"
          hint="Automatically start/stop recording"
          off={off}
          checked={autoRecord}
          set={setAutoRecord}
          command="set_auto_record_on_meeting"
          failure="Failed to set auto record"
        />
        <Row title="Detection sensitivity" hint='When to show "Record?" prompt' dim={off}>
          <Select
            label="Detection sensitivity"
            disabled={off}
            value={sensitivity}
            options={SENSITIVITY}
            onChange={(v) => void applyChoice(setSensitivity, v, "set_detection_sensitivity", { level: v }, "Failed to set detection sensitivity")}
          />
        </Row>
        {autoRecord && (
          <>
            <Row title="Auto-record threshold" hint="When to auto-start recording" dim={off}>
              <Select
                label="Auto-record threshold"
                disabled={off}
                value={threshold}
                options={THRESHOLD}
                onChange={(v) => void applyChoice(setThreshold, v, "set_auto_record_threshold", { level: v }, "Failed to set auto-record threshold")}
              />
            </Row>
            <SwitchRow
              title="Auto-stop when meeting ends"
              hint="Automatically stop recording when meeting ends"
              off={off}
              checked={autoStop}
              set={setAutoStop}
              command="set_auto_stop_enabled"
              failure="Failed to set auto-stop"
            />
            {autoStop && (
              <Row title="Grace period" hint="Wait before stopping (prevents false stops)" dim={off}>
                <Select
                  label="Grace period"
                  disabled={off}
                  value={String(grace)}
                  options={GRACE}
                  onChange={(v) =>
                    void applyChoice(setGrace, Number(v), "set_meeting_end_grace_period", { seconds: Number(v) }, "Failed to set grace period")
                  }
                />
              </Row>
            )}
          </>
        )}
        <SwitchRow
          title="Hide until meeting"
          hint="Keep floating bar hidden until meeting detected"
          off={off}
          checked={hide}
          set={setHide}
          command="set_menu_bar_mode"
          failure="Failed to set menu bar mode"
        />
        <button
          class="btn wide"
          onClick={() =>
            void bus.invoke("check_meeting_now").then(
              (r) => alert("Meeting Detection Test:\n\n" + JSON.stringify(r, null, 2)),
              (e) => alert("Meeting Detection Error:\n\n" + (e instanceof Error ? e.message : String(e))),
            )
          }
        >
          Test Meeting Detection
        </button>
      </Card>
    </div>
  );
}
