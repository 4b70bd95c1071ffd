// The page's preferences in the web view's local storage, shared by every window. Values are
// texts; a flag is set only when its value is exactly "true".

export const Keys = {
  theme: "theme",
  windowStyle: "window_style",
  uiCollapsed: "ui_collapsed",
  hasSeenOnboarding: "hasSeenOnboarding",
  autoOpenNotes: "auto_open_notes",
  autoUpload: "auto_upload",
  selectedWorkspace: "selected_workspace",
  useStaging: "use_staging",
  preferredMicDevice: "preferred_mic_device",
  preferredSpeakerDevice: "preferred_speaker_device",
  devMode: "devMode",
  contentProtected: "contentProtected",
  updateNotifiedVersion: "update_notified_version",
  updatePendingRestart: "update_pending_restart",
  updatePendingVersion: "update_pending_version",
  lastAppVersion: "last_app_version",
  whatsNewSeenVersion: "whats_new_seen_version",
  releaseNotesCache: "release_notes_cache",
} as const;

export type Key = (typeof Keys)[keyof typeof Keys];

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // storage disabled: behave as if every key were absent
  }
}

export function getItem(key: Key | string): string | null {
  return store()?.getItem(key) ?? null;
}

export function setItem(key: Key | string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch (e) {
    console.error(`[Storage] Failed to store ${key}:`, e);
  }
}

export function removeItem(key: Key | string): void {
  store()?.removeItem(key);
}

export function getFlag(key: Key): boolean {
  return getItem(key) === "true";
}

export function setFlag(key: Key, value: boolean): void {
  setItem(key, value ? "true" : "false");
}

export type Theme = "dark" | "light";
export type WindowStyle = "floating" | "notch";

export function storedTheme(): Theme {
  return getItem(Keys.theme) === "light" ? "light" : "dark";
}

export function storedWindowStyle(): WindowStyle {
  return getItem(Keys.windowStyle) === "notch" ? "notch" : "floating";
}
