// The wizard's first step: what the recorder does, Get Started, or skipping the setup.
import { closeSetupWindow } from "./access";

/** The application icon, as the document links it. */
const iconUrl = () => document.querySelector<HTMLLinkElement>("link[rel=icon]")?.href ?? "";

export function Welcome({ next }: { next: () => void }) {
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
      <h1 tabIndex={-1} data-view-focus>Ostrel Recorder</h1>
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
