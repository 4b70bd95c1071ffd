// The main window's bar, and the main window's listeners that tie recording, the live transcript
// file, meeting suggestions, menu-bar mode and the automatic upload together (those listeners are
// hooks beside this file, the bar's buttons the view BarContent).
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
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
  const [pointerOver, setPointerOver] = useState(false);
  // The keyboard's focus in the collapsed bar counts as the pointer over it: Expand shows, and the
  // window widens for it.
  const [focusIn, setFocusIn] = useState(false);
  const hovered = collapsed && (pointerOver || focusIn);
  const bar = useRef<HTMLDivElement>(null);
  // Whether the keyboard's focus was last on one of the bar's buttons (a button that gives way to
  // another, Start to Stop, takes the focus with it).
  const keptFocus = useRef(false);
  // Set when the collapse toggle was used by keys: the focus then goes to the toggle shown next.
  const toggled = useRef(false);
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
    if (!next) setPointerOver(false);
  };
  const start = () => void rs.start().catch(() => {}); // start alerts its own failure
  const stop = () => void rs.stop();
  const openDashboard = () => {
    ipc()
      .invoke("open_dashboard_window")
      .catch((e) => console.error("Failed to open dashboard window:", e));
  };

  // The buttons change with the state: the focus that was on one moves to the first of the new ones.
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el || !keptFocus.current || el.contains(document.activeElement)) return;
    const toggle = el.querySelector<HTMLElement>('button[title="Expand"], button[title="Collapse"]');
    (toggled.current && toggle ? toggle : el.querySelector<HTMLElement>("button"))?.focus();
    toggled.current = false;
  }, [rs.status, collapsed, suggestion, hovered]);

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
      ref={bar}
      class={`floating-bar ${collapsed ? "collapsed" : ""}`}
      data-drag-region=""
      data-status={rs.status}
      onMouseDown={onMouseDown}
      onContextMenu={(e) => e.preventDefault()}
      onMouseEnter={() => collapsed && setPointerOver(true)}
      onMouseLeave={() => setPointerOver(false)}
      onFocusIn={() => {
        keptFocus.current = true;
        setFocusIn(true);
      }}
      onFocusOut={(e) => {
        const to = (e as FocusEvent).relatedTarget as Node | null;
        if (to && bar.current?.contains(to)) return;
        if (to) keptFocus.current = false;
        // No new target while the window keeps the focus: the focused button went away with a
        // change of state, and the effect above puts the focus on its successor.
        if (!to && document.hasFocus()) return;
        setFocusIn(false);
      }}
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
        toggleCollapsed={() => {
          toggled.current = keptFocus.current;
          toggleCollapsed();
        }}
        openDashboard={openDashboard}
        openSettings={() => openDashboardThenSettings("Failed to open dashboard window:")}
      />
    </div>
  );
}
