// The first-run wizard of the window "setup": welcome, access checks, speech and language model
// downloads, the look of the bar, and finishing, which stores the choices and closes the window.
import { useEffect, useRef, useState } from "preact/hooks";
import type { CommandName } from "../ipc/commands";
import { errorText, ipc } from "../ipc/ipc";
import { appVersion, startDragging } from "../ipc/shell";
import { Keys, setItem, type Theme, type WindowStyle } from "../storage";
import { applyTheme } from "../theme";
import "../ui/views.css";
import { DownloadProgress, percentOf, Spinner, Switch, ThemeTiles } from "../ui/controls";
import { DownloadFailure } from "../ui/model-folder";
import { checkAccess, closeSetupWindow, type Access } from "./access";

export type Step = "welcome" | "permissions" | "model" | "style" | "complete";
const STEPS: Step[] = ["welcome", "permissions", "model", "style", "complete"];

export interface WhisperModel {
  name: string;
  file_name: string;
  size_mb: number;
  description: string;
}
/** A language-model catalogue entry as the page receives it. */
export interface LlmModelInfo {
  name: string;
  file_name: string;
  size_mb: number;
  parameters: string;
  description: string;
  installed: boolean;
}

export const RECOMMENDED_SPEECH = "ggml-base.en.bin";
export const RECOMMENDED_LLM = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";

/** A catalogue text without its own "(recommended)" marker: the wizard recommends one model. */
export const withoutRecommended = (text: string) => text.replace(/\s*\(recommended\)/gi, "");

/** The application icon, as the document links it. */
const iconUrl = () => document.querySelector<HTMLLinkElement>("link[rel=icon]")?.href ?? "";

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function SetupWizard() {
  const [step, setStep] = useState<Step>("welcome");
  // The first permission check and whether a grant since then needs a restart hold for the whole
  // life of the page, not of the Permissions step, which going Back leaves.
  const firstCheck = useRef<Access | null>(null);
  const [restartRequired, setRestartRequired] = useState(false);
  useEffect(() => {
    // The setup window has a title bar on this platform and is not transparent: the card fills it.
    const root = document.documentElement;
    const hadDark = root.classList.contains("dark");
    root.classList.add("dark");
    document.body.style.overflow = "auto";
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void closeSetupWindow();
    };
    window.addEventListener("keydown", onKey);
    appVersion().then(
      (v) => console.info("[SetupWizard] Shown, version", v),
      (e) => console.error("[SetupWizard] Failed to read the version:", e),
    );
    return () => {
      if (!hadDark) root.classList.remove("dark");
      document.body.style.overflow = "";
      window.removeEventListener("keydown", onKey);
    };
  }, []);
  const index = STEPS.indexOf(step);
  return (
    <main class="page page-setup" data-page="SetupWizard" data-step={step}>
      <div class="wizard-card">
        <header class="wizard-header" onMouseDown={(e) => e.target === e.currentTarget && void startDragging().catch(() => {})}>
          <ol class="wizard-steps" aria-label="Setup steps">
            {STEPS.map((s, i) => (
              <>
                {i > 0 && <span class={"wizard-join" + (i <= index ? " done" : "")} />}
                <li class={"wizard-dot" + (i <= index ? " filled" : "")} aria-current={i === index ? "step" : undefined}>
                  {i < index ? "✓" : String(i + 1)}
                </li>
              </>
            ))}
          </ol>
          <button class="wizard-close" title="Close (Esc)" aria-label="Close (Esc)" onClick={() => void closeSetupWindow()}>
            ×
          </button>
        </header>
        <div class="wizard-body">
          <div class="wizard-column">
            {step === "welcome" && <Welcome next={() => setStep("permissions")} />}
            {step === "permissions" && <Permissions
                back={() => setStep("welcome")}
                next={() => setStep("model")}
                firstCheck={firstCheck}
                restartRequired={restartRequired}
                onRestartRequired={() => setRestartRequired(true)}
              />}
            {step === "model" && <Models back={() => setStep("permissions")} next={() => setStep("style")} />}
            {(step === "style" || step === "complete") && <StyleAndFinish step={step} go={setStep} />}
          </div>
        </div>
      </div>
    </main>
  );
}

function Welcome({ next }: { next: () => void }) {
  const features = [
    "Smart meeting detection",
    "Live transcription",
    "Local AI summarization",
    "Live AI chat",
    "Notes & annotations",
    "Recording playback",
  ];
  return (
    <div class="wizard-step welcome">
      <img class="wizard-icon" src={iconUrl()} alt="Ostrel Recorder" />
      <h1>Ostrel Recorder</h1>
      <p class="muted">Your private meeting recorder</p>
      <div class="badges">
        <span class="badge">100% Local</span>
        <span class="badge">100% Private</span>
        <span class="badge">100% Free</span>
      </div>
      <div class="card">
        <ul class="feature-grid">
          {features.map((f) => (
            <li>✦ {f}</li>
          ))}
        </ul>
        <hr />
        <p class="muted">Calendar integration coming soon</p>
      </div>
      <div class="card greyed">
        <strong>Optional: Ostrel Sync</strong> <span class="badge">Later</span>
        <p class="muted">Connect your account for cloud backup &amp; team sharing</p>
      </div>
      <p class="muted">🛡 All processing happens on your device. Your audio never leaves your computer.</p>
      <button class="btn primary" onClick={next}>
        Get Started
      </button>
      <button class="link" onClick={() => void closeSetupWindow()}>
        Skip setup for now
      </button>
    </div>
  );
}

function Permissions({
  back,
  next,
  firstCheck: first,
  restartRequired,
  onRestartRequired,
}: {
  back: () => void;
  next: () => void;
  firstCheck: { current: Access | null };
  restartRequired: boolean;
  onRestartRequired: () => void;
}) {
  const [access, setAccess] = useState<Access | null>(null);
  const [checking, setChecking] = useState(false);
  const alive = useRef(true);

  const check = async () => {
    setChecking(true);
    try {
      const a = await checkAccess();
      if (!first.current) first.current = a;
      else if ((!first.current.microphone && a.microphone) || (!first.current.systemAudio && a.systemAudio))
        onRestartRequired();
      if (alive.current) setAccess(a);
    } catch (e) {
      console.error("Failed to check permissions:", e);
    } finally {
      if (alive.current) setChecking(false);
    }
  };
  useEffect(() => {
    void check();
    return () => {
      alive.current = false;
    };
  }, []);
  const request = (cmd: CommandName, failure: string, recheckMs: number) => async () => {
    try {
      await ipc().invoke(cmd);
      setTimeout(() => alive.current && void check(), recheckMs);
    } catch (e) {
      console.error(failure, e);
    }
  };
  const both = !!access?.microphone && !!access?.systemAudio;
  const restart = () => void ipc().invoke("plugin:process|restart").catch((e) => console.error("Failed to restart:", e));
  return (
    <div class="wizard-step">
      <h2>Permissions</h2>
      <p class="muted">Grant access to record your microphone and system audio.</p>
      <PermissionRow title="Microphone" hint="Capture your voice (the default PulseAudio input)" granted={access?.microphone}>
        <button class="btn small" disabled={checking} onClick={request("request_microphone_access", "Failed to request mic access:", 500)}>
          Grant
        </button>
      </PermissionRow>
      <PermissionRow title="System Audio" hint="Capture system audio (the monitor of the default output)" granted={access?.systemAudio}>
        <button
          class="btn small"
          disabled={checking}
          onClick={request("request_system_audio_access", "Failed to request screen recording access:", 500)}
        >
          Grant
        </button>
      </PermissionRow>
      <PermissionRow title="Window access" badge="Optional" hint="Meeting detection (window titles on the X display)" granted={access?.accessibility} dim>
        <button
          class="btn small"
          disabled={checking}
          onClick={request("request_accessibility_access", "Failed to request accessibility access:", 1000)}
        >
          Enable
        </button>
      </PermissionRow>
      <PermissionRow title="Calendar" badge="Coming Soon" hint="Show upcoming meetings" dim />
      <button class="btn" onClick={() => void check()} disabled={checking}>
        {checking && <Spinner />} Refresh Status
      </button>
      {restartRequired && both && (
        <div class="card highlight" data-restart="">
          <strong>Restart Required</strong>
          <p>Permissions granted! Restart to activate them.</p>
          <button class="btn primary" onClick={restart}>
            Restart
          </button>
        </div>
      )}
      {!both && <p class="hint">Grant microphone and system audio access to continue</p>}
      <div class="wizard-nav">
        <button class="btn" onClick={back}>
          Back
        </button>
        <button class="btn primary" disabled={!both || restartRequired} onClick={next}>
          Continue
        </button>
      </div>
    </div>
  );
}

function PermissionRow(props: {
  title: string;
  hint: string;
  badge?: string;
  granted?: boolean;
  dim?: boolean;
  children?: preact.ComponentChildren;
}) {
  const showStatus = props.children !== undefined;
  return (
    <div class={"perm-row" + (props.dim ? " dim" : "")} data-permission={props.title} data-granted={props.granted === true ? "true" : "false"}>
      <span class={"perm-icon" + (props.granted ? " ok" : "")}>{props.granted ? "✓" : "•"}</span>
      <div class="perm-text">
        <div>
          <strong>{props.title}</strong> {props.badge && <span class="badge">{props.badge}</span>}
        </div>
        <div class="muted">{props.hint}</div>
      </div>
      {showStatus && props.granted !== true && <div class="perm-actions">{props.children}</div>}
    </div>
  );
}

interface Download {
  file: string;
  percent: number;
}

function Models({ back, next }: { back: () => void; next: () => void }) {
  const [catalogue, setCatalogue] = useState<WhisperModel[]>([]);
  const [installed, setInstalled] = useState<string[]>([]);
  const [llms, setLlms] = useState<LlmModelInfo[]>([]);
  const [speech, setSpeech] = useState<Download | null>(null);
  const [llm, setLlm] = useState<Download | null>(null);
  const [speechFailure, setSpeechFailure] = useState<string | null>(null);
  const [llmFailure, setLlmFailure] = useState<string | null>(null);
  const reload = async () => {
    const bus = ipc();
    try {
      const [c, i, l] = await Promise.all([
        bus.invoke("get_available_models"),
        bus.invoke("list_installed_models"),
        bus.invoke("get_available_llm_models"),
      ]);
      setCatalogue(list(c));
      setInstalled(list(i));
      setLlms(list(l));
    } catch (e) {
      console.error("Failed to load models:", e);
    }
  };
  useEffect(() => {
    void reload();
    const offs = [
      ipc().listen("model-download-progress", (p) => {
        const pc = percentOf(p);
        if (pc !== null) setSpeech((d) => d && { ...d, percent: pc });
      }),
      ipc().listen("llm-download-progress", (p) => {
        const pc = percentOf(p);
        if (pc !== null) setLlm((d) => d && { ...d, percent: pc });
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  const busy = speech !== null || llm !== null;
  const getSpeech = async (file: string) => {
    setSpeech({ file, percent: 0 });
    setSpeechFailure(null);
    try {
      await ipc().invoke("download_whisper_model", { modelName: file });
      await ipc().invoke("set_active_whisper_model", { fileName: file });
      await reload();
    } catch (e) {
      console.error("Failed to download model:", e);
      setSpeechFailure(errorText(e));
    } finally {
      setSpeech(null);
    }
  };
  const getLlm = async (file: string) => {
    setLlm({ file, percent: 0 });
    setLlmFailure(null);
    try {
      await ipc().invoke("download_llm_model", { fileName: file });
      await ipc().invoke("set_llm_enabled", { enabled: true });
      await reload();
    } catch (e) {
      console.error("Failed to download LLM model:", e);
      setLlmFailure(errorText(e));
    } finally {
      setLlm(null);
    }
  };
  const rec = catalogue.find((m) => m.file_name === RECOMMENDED_SPEECH);
  const others = catalogue.filter((m) => m.file_name !== RECOMMENDED_SPEECH);
  const recLlm = llms.find((m) => m.file_name === RECOMMENDED_LLM);
  const otherLlms = llms.filter((m) => m.file_name !== RECOMMENDED_LLM);
  const status = (isInstalled: boolean, d: Download | null, file: string, get: () => void, bar: boolean) =>
    isInstalled ? (
      <span class="ok-mark" aria-label="Installed">
        ✓
      </span>
    ) : d?.file === file ? (
      <DownloadProgress percent={bar ? d.percent : null} />
    ) : (
      <button class="btn small" disabled={busy} onClick={get}>
        Get
      </button>
    );
  const gb = (mb: number) => (mb / 1000).toFixed(1);
  return (
    <div class="wizard-step">
      <h2>AI Models</h2>
      <p class="muted">Download the AI models for transcription and chat.</p>
      <section class="model-section" data-section="speech">
        <h3>
          Transcription <span class="badge">Required</span>
        </h3>
        <p class="muted">Whisper converts speech to text locally on your device.</p>
        {rec && (
          <div class="model-card recommended" data-model={rec.file_name}>
            <div>
              <strong>{rec.name}</strong> <span class="badge">Recommended</span>
              <div class="muted">{rec.size_mb} MB • Fast, accurate English</div>
            </div>
            {status(installed.includes(rec.file_name), speech, rec.file_name, () => void getSpeech(rec.file_name), true)}
          </div>
        )}
        {others.length > 0 && (
          <details>
            <summary>More options</summary>
            {others.map((m) => (
              <div class="model-card" data-model={m.file_name}>
                <div>
                  <strong>{m.name}</strong>
                  <div class="muted">
                    {m.size_mb} MB • {withoutRecommended(m.description)}
                  </div>
                </div>
                {status(installed.includes(m.file_name), speech, m.file_name, () => void getSpeech(m.file_name), false)}
              </div>
            ))}
          </details>
        )}
        <DownloadFailure reason={speechFailure} kind="speech" />
      </section>
      <section class="model-section" data-section="llm">
        <h3>
          AI Chat <span class="badge">Optional</span>
        </h3>
        <p class="muted">Ask questions about your recordings using a local LLM.</p>
        {recLlm && (
          <div class="model-card recommended" data-model={recLlm.file_name}>
            <div>
              <strong>{recLlm.name.replace(" (Recommended)", "")}</strong> <span class="badge">Recommended</span>
              <div class="muted">
                {gb(recLlm.size_mb)} GB • {recLlm.description}
              </div>
            </div>
            {status(recLlm.installed, llm, recLlm.file_name, () => void getLlm(recLlm.file_name), true)}
          </div>
        )}
        {otherLlms.length > 0 && (
          <details>
            <summary>More options ({otherLlms.length})</summary>
            {otherLlms.map((m) => (
              <div class="model-card" data-model={m.file_name}>
                <div>
                  <strong>{m.name}</strong>
                  <div class="muted">
                    {gb(m.size_mb)} GB • {m.description}
                  </div>
                </div>
                {status(m.installed, llm, m.file_name, () => void getLlm(m.file_name), false)}
              </div>
            ))}
          </details>
        )}
        <DownloadFailure reason={llmFailure} kind="llm" />
      </section>
      {installed.length === 0 && <p class="hint">Download a transcription model to continue</p>}
      <div class="wizard-nav">
        <button class="btn" onClick={back}>
          Back
        </button>
        <button class="btn primary" disabled={installed.length === 0} onClick={next}>
          Continue
        </button>
      </div>
    </div>
  );
}

function StyleAndFinish({ step, go }: { step: Step; go: (s: Step) => void }) {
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
        <h2>Appearance</h2>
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
      <h2>Ready to Go</h2>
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

/** Stores the wizard's choices and applies them; every step goes on after a failed one. */
export async function finishSetup(c: { theme: Theme; style: WindowStyle; hide: boolean }): Promise<void> {
  const bus = ipc();
  console.log("[SetupWizard] Completing setup - style:", c.style, "theme:", c.theme, "hideUntilMeeting:", c.hide);
  setItem(Keys.hasSeenOnboarding, "true");
  await bus.invoke("set_auto_launch", { enabled: true }).catch((e) => console.error("Failed to enable auto-launch:", e));
  await bus.invoke("start_meeting_detection").catch((e) => console.error("Failed to start meeting detection:", e));
  setItem(Keys.theme, c.theme);
  applyTheme(c.theme);
  setItem(Keys.windowStyle, c.style);
  await bus.invoke("set_notch_mode", { enabled: c.style === "notch" }).catch((e) => console.error("Failed to apply window style:", e));
  try {
    await bus.invoke("set_menu_bar_mode", { enabled: c.hide });
    if (c.hide) await bus.invoke("hide_main_window");
  } catch (e) {
    console.error("Failed to apply menu bar mode:", e);
  }
  // The main window reads both only when it loads; announcing them lets it follow at once.
  await bus.emit("theme-changed", { theme: c.theme }).catch(() => {});
  await bus.emit("window-style-changed", { style: c.style }).catch(() => {});
  await closeSetupWindow();
}
