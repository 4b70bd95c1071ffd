// The dashboard window: title bar, sidebar and the content panel (a list view or one recording),
// following the running recording and hosting the What's New, update and call-rating dialogs.
// The state and effects live in the use* hooks beside this file.
import { useState } from "preact/hooks";
import { CallRatingDialog } from "../dialogs/CallRatingDialog";
import { ReleaseNotesDialog } from "../dialogs/ReleaseNotesDialog";
import { DashboardContent } from "./DashboardContent";
import { invokeList } from "./home/useRecordingList";
import type { Tab } from "./list-logic";
import { askFirstPage, tabSource } from "./list-source";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { ToastHost } from "./toasts";
import { useCallRating } from "./useCallRating";
import { useDashboardSelection } from "./useDashboardSelection";
import { useRecordingWarnings } from "./useRecordingWarnings";
import { useBackKeys } from "./useBackKeys";
import { useSidebarLayout } from "./useSidebarLayout";
import { useUpdateDialogs } from "./useUpdateDialogs";

export function DashboardPage() {
  return (
    <>
      <Dashboard />
      <ToastHost />
    </>
  );
}

export function Dashboard() {
  const saveFailed = useRecordingWarnings();
  const rating = useCallRating(saveFailed);
  const layout = useSidebarLayout();
  const { tab, selected, setSelected, live, changeTab, pick, back } = useDashboardSelection(rating, layout.closeSheet);
  const dialogs = useUpdateDialogs();
  const [search, setSearch] = useState("");
  // The search that Enter in the search field asked to open the first result of.
  const [openFirst, setOpenFirst] = useState<string | null>(null);
  const { version } = dialogs;
  useBackKeys(!!selected, () => void back());
  // A list tab's rows are asked for as it is chosen, so the request is under way while its view is
  // drawn (when the view will load them: no search shown instead, and not the list already open).
  const chooseTab = (t: Tab) => {
    if (t !== "home" && !search.trim() && (t !== tab || selected)) askFirstPage(invokeList, tabSource(t));
    changeTab(t);
  };

  return (
    <main class="page page-dashboard" data-page="Dashboard">
      <ReleaseNotesDialog open={dialogs.whatsNew} mode="post-update" version={version} onClose={dialogs.closeWhatsNew} />
      <ReleaseNotesDialog
        open={dialogs.updateOpen}
        mode="update-available"
        version={dialogs.updateVersion}
        currentVersion={version}
        installing={dialogs.installing}
        onInstall={() => void dialogs.install()}
        onClose={dialogs.closeUpdate}
      />
      <CallRatingDialog open={rating.ratingOpen} onClose={rating.close} recordingId={rating.rated?.id} recordingTitle={rating.rated?.title} />
      <TitleBar canGoBack={!!selected} onBack={() => void back()} onToggleSidebar={layout.toggleSidebar} search={search} onSearch={setSearch}
        onSearchEnter={() => setOpenFirst(search.trim() || null)} />
      <div class="dashboard-body">
        <Sidebar
          tab={tab}
          onTab={chooseTab}
          onPick={(r) => void pick(r)}
          open={layout.open}
          narrow={layout.narrow}
          onCloseSheet={layout.closeSheet}
          shown={selected}
        />
        <section class="content-panel">
          <DashboardContent
            tab={tab}
            selected={selected}
            live={live}
            search={search}
            openFirst={openFirst}
            onOpenedFirst={() => setOpenFirst(null)}
            onPick={(r) => void pick(r)}
            onBack={() => void back()}
            onUpdate={setSelected}
          />
        </section>
      </div>
    </main>
  );
}
