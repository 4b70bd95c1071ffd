// The pages of the secondary windows. Each fills its window.
import "../dashboard/dashboard.css";
import type { ComponentType } from "preact";

import { DashboardPage as Dashboard } from "../dashboard/Dashboard";
import "../settings/register";
import { SetupWizard } from "../setup/SetupWizard";
import { RecentRecordings } from "../windows/RecentRecordings";
import { RecordingView } from "../windows/RecordingView";
import { SimpleTranscript } from "../windows/SimpleTranscript";


/** Window label to page; a label without a row shows nothing. */
export const PAGES: Record<string, ComponentType> = {
  dashboard: Dashboard,
  setup: SetupWizard,
  notes: RecordingView,
  transcript: SimpleTranscript,
  recordings: RecentRecordings,
};
