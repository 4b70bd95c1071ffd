// The main window's bar, and the main window's listeners that tie recording, the live transcript
// file, meeting suggestions, menu-bar mode and the automatic upload together.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { startDragging } from "../ipc/shell";
import { track } from "../analytics";
import { useRecordingStatus } from "../recording/context";
import type { RecordingStatusDto } from "../recording/status-store";
import { getFlag, Keys, setFlag, setItem, storedWindowStyle, type WindowStyle } from "../storage";
import { applyTheme, themeOfPayload } from "../theme";
import { barWidth, suggestionText, type MeetingInfo } from "./bar-logic";
import { useCaptureProblem } from "./capture-problems";
import { ClockIcon, CollapseIcon, ExpandIcon, GearIcon, MicIcon, NotesIcon, TranscriptIcon } from "./icons";
import { LevelBars, LevelStrip } from "./meters";
import { NotchBar } from "./NotchBar";
import { onSessionStopped } from "./session-stopped";
import { TranscriptFileWriter } from "./transcript-file";

const SETTINGS_EVENT_DELAY_MS = 100;
const noFocus = (e: MouseEvent) => e.preventDefault();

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
  const writer = useMemo(() => new TranscriptFileWriter(), []);
  const problem = useCaptureProblem();

  // Window style, theme and the main window's own event handlers.
  useEffect(() => {
    const bus = ipc();
    if (storedWindowStyle() === "notch") {
      bus.invoke("set_notch_mode", { enabled: true }).catch((e) => console.error("Failed to apply window style:", e));
    }
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
    applyTheme();
    const offs = [
      bus.listen("theme-changed", (p) => applyTheme(themeOfPayload(p))),
      bus.listen("window-style-changed", (p) => {
        const s = p && typeof p === "object" ? (p as { style?: unknown }).style : undefined;
        if (s === "floating" || s === "notch") {
          setStyle(s);
          setItem(Keys.windowStyle, s);
        }
      }),
      bus.listen("session-stopped", (p) => void onSessionStopped(p)),
      bus.listen("meeting-suggest-recording", (p) => {
        if (rsRef.current.current().status !== "recording" && p && typeof p === "object") setSuggestion(p as MeetingInfo);
      }),
      bus.listen("meeting-ended", () => setSuggestion(null)),
      bus.listen("meeting-auto-show", () => {
        (async () => {
          if ((await bus.invoke("get_menu_bar_mode")) !== true) return;
          await bus.invoke("show_main_window");
          await bus.invoke("set_window_manually_shown", { manuallyShown: false });
        })().catch((e) => console.error("[App] Failed to auto-show window:", e));
      }),
      bus.listen("meeting-auto-hide", () => {
        (async () => {
          if ((await bus.invoke("get_menu_bar_mode")) !== true) return;
          const s = await bus.invoke("get_recording_status");
          if (s?.is_recording) return; // the bar stays while a recording runs
          await bus.invoke("hide_main_window");
        })().catch((e) => console.error("[App] Failed to auto-hide window:", e));
      }),
      bus.listen("tray-start-recording", () => {
        (async () => {
          await rsRef.current.start();
          await bus.invoke("show_main_window");
        })().catch((e) => console.error("[App] Failed to start recording from tray:", e));
      }),
      bus.listen("window-manually-shown", () => {
        bus
          .invoke("set_window_manually_shown", { manuallyShown: true })
          .catch((e) => console.error("[App] Failed to set manually shown:", e));
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  // A running recording drops the suggestion.
  useEffect(() => {
    if (recording) setSuggestion(null);
  }, [recording]);

  // The live transcript file of the recording the native side reported started. The writer follows
  // the store itself, not the rendered state, so no result slips in between a pause and the render.
  useEffect(() => {
    const follow = () => {
      const s = rsRef.current.current();
      writer.follow(s.status, s.recordingId);
    };
    follow();
    const offStatus = rsRef.current.subscribe(follow);
    const offTranscript = ipc().listen("transcript", (p) => writer.onTranscript(p));
    return () => {
      offStatus();
      offTranscript();
    };
  }, [writer]);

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
  const start = () => void rs.start().catch(() => {});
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
    startDragging().catch((err) => console.error("Failed to start dragging:", err));
  };

  const btn = (title: string, onClick: () => void, content: preact.ComponentChildren, cls = "icon-btn") => (
    // Keyed by its title: a button whose role changes is a new element, so no old tooltip stays.
    <button key={title} class={cls} title={title} onMouseDown={noFocus} onClick={onClick}>
      {content}
    </button>
  );

  let content;
  if (recording && collapsed) {
    content = (
      <>
        {btn("Stop recording", stop, <LevelBars recording={recording} />, "round-btn stop")}
        {hovered && btn("Expand", toggleCollapsed, <ExpandIcon />)}
      </>
    );
  } else if (recording) {
    content = (
      <>
        {btn("Stop recording", stop, <MicIcon />, "round-btn stop")}
        <LevelStrip recording={recording} />
        {problem ? (
          <span class="recording-label capture-problem" role="alert" title={problem.detail}>
            <span class="problem-dot" />
            {problem.label}
          </span>
        ) : (
          <span class="recording-label">
            <span class="pulse-dot" />
            Recording...
          </span>
        )}
        {btn("Open transcript", openDashboard, <TranscriptIcon />)}
        {btn("Notes", openDashboard, <NotesIcon />)}
        {btn("Collapse", toggleCollapsed, <CollapseIcon />)}
      </>
    );
  } else if (collapsed) {
    content = (
      <>
        {suggestion
          ? btn(suggestionText(suggestion), start, <MicIcon />, "round-btn start suggest")
          : btn("Start Recording", start, <MicIcon />, "round-btn start")}
        {hovered && btn("Expand", toggleCollapsed, <ExpandIcon />)}
      </>
    );
  } else if (suggestion) {
    content = (
      <>
        {btn(
          suggestionText(suggestion),
          () => {
            setSuggestion(null);
            start();
          },
          <span class="suggestion-text">{suggestionText(suggestion)}</span>,
          "wide-btn suggest",
        )}
        {btn("Dismiss", () => setSuggestion(null), "✕")}
        {btn("Collapse", toggleCollapsed, <CollapseIcon />)}
      </>
    );
  } else {
    content = (
      <>
        {btn(
          "Start Recording",
          start,
          <>
            <MicIcon />
            <span>Start Recording</span>
          </>,
          "wide-btn start",
        )}
        {btn("Recent Recordings", openDashboard, <ClockIcon />)}
        {btn("Settings", () => openDashboardThenSettings("Failed to open dashboard window:"), <GearIcon />)}
        {btn("Collapse", toggleCollapsed, <CollapseIcon />)}
      </>
    );
  }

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
      {content}
    </div>
  );
}
