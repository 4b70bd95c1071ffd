// The main window's own event handlers: window style and theme, the stopped session, the notice
// of a library begun again, meeting suggestions, menu-bar mode's automatic show and hide, the
// tray's start, and a window shown by hand.
import { useEffect } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import type { RecordingStatusValue } from "../recording/context";
import { Keys, setItem, storedWindowStyle, type WindowStyle } from "../storage";
import { applyTheme, themeOfPayload } from "../theme";
import type { MeetingInfo } from "./bar-logic";
import { listenSessionStopped } from "./session-stopped";

export function useMainWindowEvents(
  rsRef: { current: RecordingStatusValue },
  setStyle: (s: WindowStyle) => void,
  setSuggestion: (m: MeetingInfo | null) => void,
) {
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
      listenSessionStopped(bus),
      // At start-up the library had to begin again (its database was damaged and set aside, or
      // empty while recordings were on disk): the native side says what happened.
      bus.listen("library-rebuilt", (p) => {
        if (typeof p?.message === "string") globalThis.alert(p.message);
      }),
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
}
