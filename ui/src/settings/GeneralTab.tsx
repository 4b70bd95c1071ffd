// The General tab: audio devices and quality, recording switches, storage and meeting detection.
// The settings are hooks in general/, each card a view there.
import { useState } from "preact/hooks";
import { getFlag, Keys, setFlag } from "../storage";
import { Card, Row, Switch } from "../ui/controls";
import { AudioDevicesCard } from "./general/AudioDevicesCard";
import { MeetingDetectionCard } from "./general/MeetingDetectionCard";
import { StorageCard } from "./general/StorageCard";
import { useAudioDevices } from "./general/useAudioDevices";
import { useAutomationAccess, useMeetingSettings } from "./general/useMeetingSettings";
import { useStorageSettings } from "./general/useStorageSettings";
import { SwitchRow } from "./SwitchRow";

export { pickDevice } from "./general/useAudioDevices";

export function GeneralTab() {
  const devices = useAudioDevices();
  const meeting = useMeetingSettings();
  const storage = useStorageSettings();
  const access = useAutomationAccess();
  const [autoNotes, setAutoNotes] = useState(getFlag(Keys.autoOpenNotes));
  return (
    <div class="settings-tab" data-tab="general">
      <h2>General Settings</h2>
      <p class="muted">Configure audio devices and recording preferences</p>
      <AudioDevicesCard d={devices} />
      <Card>
        <SwitchRow
          title="Launch at login"
          hint="Start Ostrel when you log in"
          checked={storage.launch}
          set={storage.setLaunch}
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
      <StorageCard s={storage} />
      <MeetingDetectionCard m={meeting} access={access} />
    </div>
  );
}
