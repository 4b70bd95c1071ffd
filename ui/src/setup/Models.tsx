// The wizard's Models step: the speech model (one is needed to go on) and the language model.
import { LanguageModels, SpeechModels } from "./ModelSections";
import { useModelDownloads } from "./useModelDownloads";

export function Models({ back, next }: { back: () => void; next: () => void }) {
  const d = useModelDownloads();
  const { installed } = d;
  return (
    <div class="wizard-step">
      <h2 tabIndex={-1} data-view-focus>AI Models</h2>
      <p class="muted">Download the AI models for transcription and chat.</p>
      <SpeechModels d={d} />
      <LanguageModels d={d} />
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
