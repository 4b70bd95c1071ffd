// The floating bar's buttons for its state: recording or idle, collapsed or not, with or without a
// suggested meeting.
import type { ComponentChildren } from "preact";
import { suggestionText, type MeetingInfo } from "./bar-logic";
import type { useCaptureProblem } from "./capture-problems";
import { ClockIcon, CollapseIcon, ExpandIcon, GearIcon, MicIcon, NotesIcon, TranscriptIcon } from "./icons";
import { LevelBars, LevelStrip } from "./meters";

const noFocus = (e: MouseEvent) => e.preventDefault();

export interface BarContentProps {
  recording: boolean;
  collapsed: boolean;
  hovered: boolean;
  suggestion: MeetingInfo | null;
  problem: ReturnType<typeof useCaptureProblem>;
  start: () => void;
  stop: () => void;
  dismiss: () => void;
  toggleCollapsed: () => void;
  openDashboard: () => void;
  openSettings: () => void;
}

export function BarContent(p: BarContentProps) {
  const { recording, collapsed, hovered, suggestion, problem, start, stop, toggleCollapsed, openDashboard } = p;
  const btn = (title: string, onClick: () => void, content: ComponentChildren, cls = "icon-btn") => (
    // Keyed by its title: a button whose role changes is a new element, so no old tooltip stays.
    <button key={title} class={cls} title={title} onMouseDown={noFocus} onClick={onClick}>
      {content}
    </button>
  );

  if (recording && collapsed) {
    return (
      <>
        {btn("Stop recording", stop, <LevelBars recording={recording} />, "round-btn stop")}
        {hovered && btn("Expand", toggleCollapsed, <ExpandIcon />)}
      </>
    );
  } else if (recording) {
    return (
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
    return (
      <>
        {suggestion
          ? btn(suggestionText(suggestion), start, <MicIcon />, "round-btn start suggest")
          : btn("Start Recording", start, <MicIcon />, "round-btn start")}
        {hovered && btn("Expand", toggleCollapsed, <ExpandIcon />)}
      </>
    );
  } else if (suggestion) {
    return (
      <>
        {btn(
          suggestionText(suggestion),
          () => {
            p.dismiss();
            start();
          },
          <span class="suggestion-text">{suggestionText(suggestion)}</span>,
          "wide-btn suggest",
        )}
        {btn("Dismiss", p.dismiss, "✕")}
        {btn("Collapse", toggleCollapsed, <CollapseIcon />)}
      </>
    );
  }
  return (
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
      {btn("Settings", p.openSettings, <GearIcon />)}
      {btn("Collapse", toggleCollapsed, <CollapseIcon />)}
    </>
  );
}
