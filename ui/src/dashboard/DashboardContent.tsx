// The dashboard's content panel: the recording opened, a search's results, Home's calendar
// placeholder, or the list of the tab.
import { RecordingDetail } from "./detail/RecordingDetail";
import { HomeView } from "./HomeView";
import type { Tab } from "./list-logic";
import type { Recording, RecordingSummary } from "./recording";
import { CalendarIcon } from "../ui/icons";

export interface DashboardContentProps {
  tab: Tab;
  selected: Recording | null;
  live: boolean;
  search: string;
  /** Enter in the search field: open the first result of this search once it is shown. */
  openFirst: string | null;
  onOpenedFirst: () => void;
  onPick: (r: RecordingSummary) => void;
  onBack: () => void;
  onUpdate: (r: Recording) => void;
}

export function DashboardContent(p: DashboardContentProps) {
  const { tab, selected, live, search, onPick, onBack, onUpdate } = p;
  const first = { openFirst: p.openFirst, onOpenedFirst: p.onOpenedFirst };
  if (selected) return <RecordingDetail recording={selected} live={live} onBack={onBack} onUpdate={onUpdate} />;
  // A search typed on Home shows its results across the whole library.
  if (tab === "home" && search.trim()) return <HomeView tab="recordings" timeFilter="all" search={search} onPick={onPick} {...first} />;
  if (tab === "home")
    return (
      <div class="coming-soon">
        <span class="icon-calendar"><CalendarIcon /></span>
        <h2 tabIndex={-1} data-view-focus>Coming Soon</h2>
        <p class="muted">
          Calendar integration is coming in a future update. You'll be able to see your upcoming meetings and start recordings
          directly from your calendar.
        </p>
      </div>
    );
  return <HomeView tab={tab} timeFilter="all" search={search} onPick={onPick} {...first} />;
}
