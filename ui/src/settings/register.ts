// Puts the settings dialog into the dashboard's seam.
import { provideSettingsDialog } from "../dashboard/settings-host";
import { SettingsDialog } from "./SettingsDialog";

provideSettingsDialog(SettingsDialog);
