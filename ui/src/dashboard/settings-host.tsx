// Where the dashboard mounts the settings dialog. The dialog itself is its own module; this is the
// one seam the sidebar knows: open state, the tab to open on and the automatic update check.
import type { ComponentType } from "preact";

export interface SettingsDialogProps {
  open: boolean;
  tab: string;
  checkUpdates: boolean;
  onClose: () => void;
  onAutoCheckDone: () => void;
}

let dialog: ComponentType<SettingsDialogProps> | null = null;

/** Installed by the settings dialog's module when it is part of the build. */
export function provideSettingsDialog(c: ComponentType<SettingsDialogProps>): void {
  dialog = c;
}

export function SettingsDialogHost(p: SettingsDialogProps) {
  const Dialog = dialog;
  return Dialog ? <Dialog {...p} /> : null;
}
