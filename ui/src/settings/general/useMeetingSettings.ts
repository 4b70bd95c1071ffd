// The General tab's meeting detection settings, read when the tab opens, and the check of the
// access advanced detection needs.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { checkAccess } from "../../setup/access";
import { useSetting } from "../apply";

export function useMeetingSettings() {
  const bus = ipc();
  const [detection, setDetection] = useState(true);
  const [autoRecord, setAutoRecord, loadAutoRecord] = useSetting(true);
  const [advanced, setAdvanced, loadAdvanced] = useSetting(false);
  const [sensitivity, setSensitivity, loadSensitivity] = useSetting("high");
  const [threshold, setThreshold, loadThreshold] = useSetting("high");
  const [autoStop, setAutoStop, loadAutoStop] = useSetting(false);
  const [grace, setGrace, loadGrace] = useSetting(30);
  const [hide, setHide, loadHide] = useSetting(false);

  useEffect(() => {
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
  }, []);

  return {
    detection, setDetection, autoRecord, setAutoRecord, advanced, setAdvanced, sensitivity, setSensitivity,
    threshold, setThreshold, autoStop, setAutoStop, grace, setGrace, hide, setHide,
  };
}

export type MeetingSettings = ReturnType<typeof useMeetingSettings>;

/** Whether the browser windows can be read for advanced detection, checked when the tab opens and on "Recheck". */
export function useAutomationAccess() {
  const bus = ipc();
  const [automation, setAutomation] = useState(false);
  const [checking, setChecking] = useState(false);

  const checkPermissions = async () => {
    setChecking(true);
    const [, auto] = await Promise.all([checkAccess(), bus.invoke("check_automation_access").then((v) => v === true, () => false)]);
    setAutomation(auto);
    setChecking(false);
  };
  useEffect(() => {
    void checkPermissions();
  }, []);

  return { automation, checking, checkPermissions };
}

export type AutomationAccess = ReturnType<typeof useAutomationAccess>;
