// The main window's bar, and the main window's listeners that tie recording, the live transcript
// file, meeting suggestions, menu-bar mode and the automatic upload together (those listeners are
// hooks beside this file, the bar's buttons the view BarContent).
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { startDragging } from "../ipc/shell";
import { track } from "../analytics";
import { useRecordingStatus } from "../recording/context";
import { getFlag, Keys, setFlag, storedWindowStyle, type WindowStyle } from "../storage";
import { BarContent } from "./BarContent";
import { barWidth, type MeetingInfo } from "./bar-logic";
import { useCaptureProblem } from "./capture-problems";
import { NotchBar } from "./NotchBar";
import { useMainWindowEvents } from "./useMainWindowEvents";
import { useTranscriptFile } from "./useTranscriptFile";

const SETTINGS_EVENT_DELAY_MS = 100;

function openDashboardThenSettings(failure: string): void {
  ipc()
    .invoke("open_dashboard_window")
    .then(() => {
      setTimeout(() => {
        ipc()
          .emit("open-settings-modal", {})
          .catch((e) => console.error(failure, e));
      }, SETTINGS_EVENT_DELAY_MS);
    })
    .catch((e) => console.error(failure, e));
}

export function FloatingBar() {
  const rs = useRecordingStatus();
  const label = ipc().label;
  const recording = rs.status === "recording";
  const [collapsed, setCollapsed] = useState(() => getFlag(Keys.uiCollapsed));
  const [hovered, setHovered] = useState(false);
  const [suggestion, setSuggestion] = useState<MeetingInfo | null>(null);
  const [style, setStyle] = useState<WindowStyle>(() => storedWindowStyle());
  const rsRef = useRef(rs);
  rsRef.current = rs;
  const problem = useCaptureProblem();

  // Window style, theme and the main window's own event handlers.
  useMainWindowEvents(rsRef, setStyle, setSuggestion);

  // A running recording drops the suggestion.
  useEffect(() => {
    if (recording) setSuggestion(null);
  }, [recording]);

  useTranscriptFile(rsRef);

  // The window's width follows the bar's state (floating style only).
  useEffect(() => {
    const width = barWidth(style, label, collapsed, hovered);
    if (width === null) return;
    ipc()
      .invoke("set_window_width", { width })
      .catch((e) => console.error("Failed to resize window:", e));
  }, [style, label, collapsed, hovered]);

  const toggleCollapsed = () => {
    const next = !collapsed;
    setCollapsed(next);
    setFlag(Keys.uiCollapsed, next);
    if (!next) setHovered(false);
  };
  const start = () => void rs.start().catch(() => {}); // start alerts its own failure
  const stop = () => void rs.stop();
  const openDashboard = () => {
    ipc()
      .invoke("open_dashboard_window")
      .catch((e) => console.error("Failed to open dashboard window:", e));
  };

  if (style === "notch") {
    return (
      <NotchBar
        openDashboard={() => {
          track("dashboard_opened");
          openDashboard();
        }}
        openSettings={() => {
          track("settings_opened");
          openDashboardThenSettings("Failed to open settings:");
        }}
      />
    );
  }

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const t = e.target as Element | null;
    if (t?.closest("button, svg, canvas")) return;
    startDragging();
  };

  return (
    <div
      class={`floating-bar ${collapsed ? "collapsed" : ""}`}
      data-drag-region=""
      data-status={rs.status}
      onMouseDown={onMouseDown}
      onContextMenu={(e) => e.preventDefault()}
      onMouseEnter={() => collapsed && setHovered(true)}
      onMouseLeave={() => setHovered(false)}
    >
      <BarContent
        recording={recording}
        collapsed={collapsed}
        hovered={hovered}
        suggestion={suggestion}
        problem={problem}
        start={start}
        stop={stop}
        dismiss={() => setSuggestion(null)}
        toggleCollapsed={toggleCollapsed}
        openDashboard={openDashboard}
        openSettings={() => openDashboardThenSettings("Failed to open dashboard window:")}
      />
    </div>
  );
}
