// The General tab's meeting detection card: detection, advanced detection and its access, auto-record
// with its threshold, auto-stop with its grace period, hiding the bar, and a test.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { Card, Row, Select, type Option } from "../../ui/controls";
import { applyChoice } from "../apply";
import { SwitchRow } from "../SwitchRow";
import { describeMeetingTest } from "./meeting-test";
import type { AutomationAccess, MeetingSettings } from "./useMeetingSettings";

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

// False when this desktop shows no tray icon, so the tray's menu cannot bring back a hidden bar.
function useTrayAvailable(): boolean {
  const [available, setAvailable] = useState(true);
  useEffect(() => {
    ipc()
      .invoke("is_tray_available")
      .then((v) => setAvailable(v !== false))
      .catch((e) => console.error("Failed to check for a tray:", e));
  }, []);
  return available;
}

export function MeetingDetectionCard({ m, access }: { m: MeetingSettings; access: AutomationAccess }) {
  const bus = ipc();
  const tray = useTrayAvailable();
  const { advanced, autoRecord, autoStop, sensitivity, threshold, grace } = m;
  const { automation, checking, checkPermissions } = access;
  const off = !m.detection;
  return (
    <Card title="Meeting Detection">
      <p class="note">
        <strong>Basic detection</strong> uses microphone activity, running apps, and network connections. No extra permissions needed.
      </p>
      {advanced && !automation && (
        <div class="warning" data-warning="automation">
          <strong>Window Access Required</strong>
          <p>Advanced detection reads the window titles of the Zoom and Microsoft Teams apps on the X display, which does not answer.</p>
          <button class="btn small" disabled={checking} onClick={() => void checkPermissions()}>
            {checking ? "Checking..." : "Recheck"}
          </button>
        </div>
      )}
      {advanced && automation && <p class="ok-note">Advanced detection ready</p>}
      <SwitchRow
        title="Enable meeting detection"
        hint="Detect meetings using mic, apps, and network"
        checked={m.detection}
        set={m.setDetection}
        command={(v) => (v ? "start_meeting_detection" : "stop_meeting_detection")}
        args={() => ({})}
        failure="Failed to toggle meeting detection"
      />
      <SwitchRow
        title="Advanced detection (meeting windows)"
        hint="Also read the window titles of the Zoom and Microsoft Teams apps to see when a meeting is on."
        off={off}
        checked={advanced}
        set={m.setAdvanced}
        command="set_advanced_detection"
        failure="Failed to set advanced detection"
      />
      <SwitchRow
        title="Auto-record on meeting"
        hint="Automatically start/stop recording"
        off={off}
        checked={autoRecord}
        set={m.setAutoRecord}
        command="set_auto_record_on_meeting"
        failure="Failed to set auto record"
      />
      <Row title="Detection sensitivity" hint='When to show "Record?" prompt' dim={off}>
        <Select
          label="Detection sensitivity"
          disabled={off}
          value={sensitivity}
          options={SENSITIVITY}
          onChange={(v) => void applyChoice(m.setSensitivity, v, "set_detection_sensitivity", { level: v }, "Failed to set detection sensitivity")}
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
              onChange={(v) => void applyChoice(m.setThreshold, v, "set_auto_record_threshold", { level: v }, "Failed to set auto-record threshold")}
            />
          </Row>
          <SwitchRow
            title="Auto-stop when meeting ends"
            hint="Automatically stop recording when meeting ends"
            off={off}
            checked={autoStop}
            set={m.setAutoStop}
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
                  void applyChoice(m.setGrace, Number(v), "set_meeting_end_grace_period", { seconds: Number(v) }, "Failed to set grace period")
                }
              />
            </Row>
          )}
        </>
      )}
      <SwitchRow
        title="Hide until meeting"
        hint={
          tray ? (
            "Keep floating bar hidden until meeting detected"
          ) : (
            <>
              Keep floating bar hidden until meeting detected.{" "}
              <span data-note="no-tray">
                Hiding needs a tray on this desktop, and none is running: while the bar is hidden, start Ostrel Recorder
                again to show it.
              </span>
            </>
          )
        }
        off={off}
        checked={m.hide}
        set={m.setHide}
        command="set_menu_bar_mode"
        failure="Failed to set menu bar mode"
      />
      <button
        class="btn wide"
        onClick={() =>
          void bus.invoke("check_meeting_now").then(
            (r) => alert("Meeting Detection Test:\n\n" + describeMeetingTest(r)),
            (e) => alert("Meeting Detection Error:\n\n" + (e instanceof Error ? e.message : String(e))),
          )
        }
      >
        Test Meeting Detection
      </button>
    </Card>
  );
}
