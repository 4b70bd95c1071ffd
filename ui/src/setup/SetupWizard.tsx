// The first-run wizard of the window "setup": welcome, access checks, speech and language model
// downloads, the look of the bar, and finishing, which stores the choices and closes the window.
// Each step is a view of its own beside this file, its state in a use* hook there.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { appVersion, startDragging } from "../ipc/shell";
import "../ui/views.css";
import { closeSetupWindow, type Access } from "./access";
import { Models } from "./Models";
import { Permissions } from "./Permissions";
import { STEPS, type Step } from "./steps";
import { StyleAndFinish } from "./StyleAndFinish";
import { Welcome } from "./Welcome";

export type { LlmModelInfo, WhisperModel } from "./model-catalogue";
export { RECOMMENDED_LLM, RECOMMENDED_SPEECH, withoutRecommended } from "./model-catalogue";
export { finishSetup } from "./finish";

/** A control the keyboard reaches is never left under the step's Back and Continue, which stay at
 * the bottom of a step that scrolls. */
function keepClearOfNav(scroller: HTMLElement | null, target: HTMLElement): void {
  requestAnimationFrame(() => {
    const nav = scroller?.querySelector(".wizard-nav");
    if (!scroller || !nav || nav.contains(target) || !target.isConnected) return;
    const hidden = target.getBoundingClientRect().bottom - nav.getBoundingClientRect().top;
    if (hidden > 0) scroller.scrollTop += hidden + 8;
  });
}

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
  const body = useRef<HTMLDivElement>(null);
  // Each step opens at its top, heading first (the body keeps its scroll between steps).
  useLayoutEffect(() => {
    if (body.current) body.current.scrollTop = 0;
  }, [step]);
  const index = STEPS.indexOf(step);
  return (
    <main class="page page-setup" data-page="SetupWizard" data-step={step}>
      <div class="wizard-card">
        <header class="wizard-header" onMouseDown={(e) => e.target === e.currentTarget && startDragging()}>
          <ol class="wizard-steps" aria-label="Setup steps">
            {STEPS.map((_, i) => (
              <li class="wizard-step-item" aria-current={i === index ? "step" : undefined}>
                {i > 0 && <span class={"wizard-join" + (i <= index ? " done" : "")} aria-hidden="true" />}
                <span class={"wizard-dot" + (i <= index ? " filled" : "")}>
                  {i < index ? "✓" : String(i + 1)}
                </span>
              </li>
            ))}
          </ol>
          <button class="wizard-close" title="Close (Esc)" aria-label="Close (Esc)" onClick={() => void closeSetupWindow()}>
            ×
          </button>
        </header>
        <div class="wizard-body" ref={body} onFocusIn={(e) => keepClearOfNav(body.current, e.target as HTMLElement)}>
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
