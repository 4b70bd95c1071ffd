// The detail view's bottom bar: the live pause meter and stop, or the player; the transcript and
// assistant panel toggles.
import { useState } from "preact/hooks";
import { FileTextIcon, PauseIcon, SparklesIcon } from "../../ui/icons";
import { Player, type PlayerState } from "./Player";
import { useLevelBars } from "./useLiveLevels";
import type { LiveSession } from "./useLiveSession";

export type PanelTab = "transcript" | "ai";

export interface DetailBottomBarProps {
  id: string;
  live: boolean;
  session: LiveSession;
  player: PlayerState;
  panel: { open: boolean; tab: PanelTab };
  togglePanel: (tab: PanelTab) => void;
}

function LiveControls({ id, session }: { id: string; session: LiveSession }) {
  const [hoverMeter, setHoverMeter] = useState(false);
  const { paused } = session;
  const bars = useLevelBars(id, true);
  return (
    <>
      <button
        class="pause-meter"
        title={paused ? "Resume recording" : "Pause recording"}
        aria-label={paused ? "Resume recording" : "Pause recording"}
        onMouseEnter={() => setHoverMeter(true)}
        onMouseLeave={() => setHoverMeter(false)}
        onClick={() => (paused ? session.resume() : session.pause())}
      >
        {paused ? (
          "Resume"
        ) : hoverMeter ? (
          <PauseIcon />
        ) : (
          <span class="meter-bars" ref={bars}>
            <i />
            <i />
            <i />
          </span>
        )}
      </button>
      <span class="chevron">⌄</span>
      <button class="stop-btn" title="Stop recording" aria-label="Stop recording" onClick={() => session.stop()}>■</button>
    </>
  );
}

export function DetailBottomBar({ id, live, session, player, panel, togglePanel }: DetailBottomBarProps) {
  const shown = (tab: PanelTab) => panel.open && panel.tab === tab;
  return (
    <div class="bottom-bar">
      {live ? <LiveControls id={id} session={session} /> : <Player player={player} />}
      <span class="divider" />
      <button class={`toggle ${shown("transcript") ? "active" : ""}`} onClick={() => togglePanel("transcript")}>
        <FileTextIcon /> Transcript {shown("transcript") ? "⌄" : "⌃"}
      </button>
      <span class="divider" />
      <button class={`toggle ${shown("ai") ? "active" : ""}`} onClick={() => togglePanel("ai")}>
        <SparklesIcon /> AI {shown("ai") ? "⌄" : "⌃"}
      </button>
    </div>
  );
}
