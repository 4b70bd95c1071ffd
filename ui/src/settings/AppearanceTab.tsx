// The Appearance tab (theme and the bar's window style) and the Calendar tab's announcement.
import { useEffect, useState } from "preact/hooks";
import { showFailure } from "../dashboard/toasts";
import { ipc } from "../ipc/ipc";
import { Keys, setItem, storedTheme, storedWindowStyle, type Theme, type WindowStyle } from "../storage";
import { applyTheme } from "../theme";
import { Card, ThemeTiles } from "../ui/controls";

export function AppearanceTab() {
  const bus = ipc();
  const [theme, setTheme] = useState<Theme>(storedTheme());
  const [style, setStyle] = useState<WindowStyle>(storedWindowStyle());
  const [notch, setNotch] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    bus.invoke("has_notch").then(
      (v) => setNotch(v === true),
      (e) => console.log("Notch detection not available:", e),
    );
  }, []);
  // Every time the value is set, including when the tab is shown.
  useEffect(() => {
    applyTheme(theme);
    setItem(Keys.theme, theme);
    void bus.emit("theme-changed", { theme }).catch((e) => console.error("Failed to announce the theme:", e));
  }, [theme]);
  const chooseStyle = async (s: WindowStyle) => {
    setBusy(true);
    setStyle(s);
    setItem(Keys.windowStyle, s);
    try {
      await bus.invoke("set_notch_mode", { enabled: s === "notch" });
      await bus.emit("window-style-changed", { style: s });
    } catch (e) {
      showFailure("Failed to apply window style:", e);
    }
    setBusy(false);
  };
  return (
    <div class="settings-tab" data-tab="appearance">
      <h2>Appearance</h2>
      <p class="muted">Customize how Ostrel looks</p>
      <Card title="Theme">
        <ThemeTiles value={theme} onChange={setTheme} />
      </Card>
      <Card
        title="Window Style"
        hint={notch ? "Choose how the recorder appears on your screen" : "Notch mode puts the bar at the top centre of the screen"}
      >
        <div class="tiles">
          {(
            [
              ["floating", "Floating Bar", "Draggable floating window"],
              ["notch", "Notch Mode", notch ? "Lives in your notch" : "Top-center of screen"],
            ] as Array<[WindowStyle, string, string]>
          ).map(([v, title, hint]) => (
            <button class={"tile" + (style === v ? " chosen" : "")} aria-pressed={style === v} disabled={busy} onClick={() => void chooseStyle(v)}>
              <span class={"picture " + v} />
              <span class="tile-label">{title}</span>
              <span class="muted">{hint}</span>
            </button>
          ))}
        </div>
      </Card>
    </div>
  );
}

export function CalendarTab() {
  return (
    <div class="settings-tab" data-tab="calendar">
      <h2>Calendar</h2>
      <p class="muted">Calendar integration settings</p>
      <Card title="📅 Calendar Integration" hint="View upcoming meetings and auto-record scheduled calls">
        <div class="coming-soon">
          <div class="big-icon">📅</div>
          <strong>Coming Soon</strong>
          <p class="muted">
            Calendar integration is coming in a future update. You'll be able to see your upcoming meetings and auto-start recordings for
            scheduled calls.
          </p>
        </div>
      </Card>
    </div>
  );
}
