// The bar wrapped around the camera notch (window style "notch").
import { useEffect, useState } from "preact/hooks";
import type { NotchInfo } from "../ipc/commands";
import { ipc } from "../ipc/ipc";
import { useRecordingStatus } from "../recording/context";
import { LevelBars } from "./meters";

export type { NotchInfo };

export interface BarActions {
  openDashboard(): void;
  openSettings(): void;
}

const noFocus = (e: MouseEvent) => e.preventDefault();

export function NotchBar({ openDashboard, openSettings }: BarActions) {
  const rs = useRecordingStatus();
  const recording = rs.status === "recording";
  const [info, setInfo] = useState<NotchInfo | null>(null);
  const [expanded, setExpanded] = useState(false);

  useEffect(() => {
    let alive = true;
    ipc()
      .invoke("get_notch_info")
      .then((i) => {
        console.log("[NotchBar] Notch info:", i);
        if (alive) setInfo(i);
      })
      .catch((e) => console.error("Could not get notch info:", e));
    return () => {
      alive = false;
    };
  }, []);

  const expand = () => {
    setExpanded(true);
    ipc()
      .invoke("set_notch_expanded", { expanded: true })
      .catch((e) => console.error("Failed to expand notch:", e));
  };
  const collapse = () => {
    setExpanded(false);
    ipc()
      .invoke("set_notch_expanded", { expanded: false })
      .catch((e) => console.error("Failed to collapse notch:", e));
  };
  const start = () => void rs.start().catch(() => {}); // start alerts its own failure
  const stop = () => void rs.stop();
  // A screen without a notch reports width 0, and the 300 px window has no room for more; only
  // missing information falls back to the 180 px spacer.
  const notchWidth = info ? (Number.isFinite(info.notch_width) ? Math.max(0, info.notch_width) : 0) : 180;

  const btn = (label: string, title: string, onClick: () => void, cls = "") => (
    // Keyed by its title: a button whose role changes is a new element, so no old tooltip stays.
    <button key={title} class={`notch-btn ${cls}`} title={title} onMouseDown={noFocus} onClick={onClick}>
      {label}
    </button>
  );

  return (
    <div class={`notch-bar ${expanded ? "expanded" : "collapsed"}`} onContextMenu={(e) => e.preventDefault()}>
      <div class="notch-row">
        <div class="notch-zone left">
          {recording
            ? btn("Stop", "Stop recording", stop, "stop")
            : btn(expanded ? "Record" : "Rec", "Start Recording", start, "start")}
        </div>
        <div class="notch-spacer" style={{ minWidth: `${notchWidth}px` }} />
        <div class="notch-zone right">
          {recording ? (
            <>
              <LevelBars recording={recording} />
              {btn("Notes", "Notes", openDashboard)}
              {expanded && btn("Collapse", "Collapse", collapse)}
            </>
          ) : (
            <>
              {btn("Recent Recordings", "Recent Recordings", openDashboard)}
              {expanded ? (
                <>
                  {btn("Settings", "Settings", openSettings)}
                  {btn("Collapse", "Collapse", collapse)}
                </>
              ) : (
                btn("Expand", "Expand", expand)
              )}
            </>
          )}
        </div>
      </div>
      {expanded && (
        <div class="notch-card">
          <div class="notch-card-title">Quick Actions</div>
          <div class="notch-card-actions">
            {btn("Recordings", "Recordings", () => {
              openDashboard();
              collapse();
            })}
            {btn("Settings", "Settings", () => {
              openSettings();
              collapse();
            })}
          </div>
        </div>
      )}
    </div>
  );
}
