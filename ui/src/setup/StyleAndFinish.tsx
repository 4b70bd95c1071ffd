// The wizard's last two steps: the theme, the bar's style and hiding it until a meeting, then the
// summary and finishing.
import { useRef, useState } from "preact/hooks";
import { type Theme, type WindowStyle } from "../storage";
import { Switch, ThemeTiles } from "../ui/controls";
import { finishSetup } from "./finish";
import type { Step } from "./steps";

export function StyleAndFinish({ step, go }: { step: Step; go: (s: Step) => void }) {
  const [theme, setTheme] = useState<Theme>("dark");
  const [style, setStyle] = useState<WindowStyle>("floating");
  const [hide, setHide] = useState(false);
  const finished = useRef(false);
  const finish = async () => {
    if (finished.current) return;
    finished.current = true;
    await finishSetup({ theme, style, hide });
  };
  if (step === "style")
    return (
      <div class="wizard-step">
        <h2 tabIndex={-1} data-view-focus>Appearance</h2>
        <p class="muted">Choose how you want the recorder to look.</p>
        <h3>Theme</h3>
        <ThemeTiles value={theme} onChange={setTheme} />
        <h3>Window Style</h3>
        <div class="tiles">
          {(
            [
              ["floating", "Floating Bar", "Drag anywhere"],
              ["notch", "Notch Mode", "Top of screen"],
            ] as Array<[WindowStyle, string, string]>
          ).map(([v, title, hint]) => (
            <button class={"tile" + (style === v ? " chosen" : "")} aria-pressed={style === v} onClick={() => setStyle(v)}>
              <span class={"picture " + v} />
              <span class="tile-label">{title}</span>
              <span class="muted">{hint}</span>
            </button>
          ))}
        </div>
        <div class="card">
          <div class="setting-row">
            <div class="setting-text">
              <div class="setting-title">Hide until meeting</div>
              <div class="setting-hint">Auto-show when a meeting is detected</div>
            </div>
            <Switch checked={hide} onChange={setHide} label="Hide until meeting" />
          </div>
        </div>
        <p class="muted">You can change these anytime in Settings.</p>
        <div class="wizard-nav">
          <button class="btn" onClick={() => go("model")}>
            Back
          </button>
          <button class="btn primary" onClick={() => go("complete")}>
            Continue
          </button>
        </div>
      </div>
    );
  return (
    <div class="wizard-step">
      <span class="ok-mark big">✓</span>
      <h2 tabIndex={-1} data-view-focus>Ready to Go</h2>
      <p class="muted">Ostrel Recorder is set up and ready to use.</p>
      <div class="card">
        <strong>Your setup</strong>
        <ul class="plain">
          <li>• {theme === "dark" ? "Dark theme" : "Light theme"}</li>
          <li>• {style === "notch" ? "Notch mode" : "Floating bar"}</li>
          {hide && <li>• Hidden until meeting detected</li>}
          <li>• Auto-launch at login enabled</li>
        </ul>
      </div>
      <div class="card">
        <strong>Quick tips</strong>
        <ul class="plain">
          <li>• Click the mic button to start/stop recording</li>
          <li>• Live transcription appears as you speak</li>
          <li>• Click the tray icon to show the recorder</li>
        </ul>
      </div>
      <button class="btn primary" onClick={() => void finish()}>
        Start Using Ostrel
      </button>
      <button class="btn" onClick={() => go("style")}>
        Back
      </button>
    </div>
  );
}
