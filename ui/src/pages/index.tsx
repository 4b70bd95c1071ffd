// The pages of the secondary windows. Each fills its window; their content is built on top of
// these containers by the dashboard, setup, notes, transcript and Recent Recordings views.
import type { ComponentType } from "preact";

export const Dashboard = () => (
  <>
    <main class="page page-dashboard" data-page="Dashboard" />
    <div class="toast-host dark" data-toast-host="" aria-live="polite" />
  </>
);
export const SetupWizard = () => <main class="page page-setup" data-page="SetupWizard" />;
export const RecordingView = () => <main class="page page-scroll" data-page="RecordingView" />;
export const SimpleTranscript = () => <main class="page page-scroll" data-page="SimpleTranscript" />;
export const RecentRecordings = () => <main class="page page-recordings" data-page="RecentRecordings" />;

/** Window label to page; a label without a row shows nothing. */
export const PAGES: Record<string, ComponentType> = {
  dashboard: Dashboard,
  setup: SetupWizard,
  notes: RecordingView,
  transcript: SimpleTranscript,
  recordings: RecentRecordings,
};
