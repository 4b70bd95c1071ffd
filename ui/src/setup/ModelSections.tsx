// The Models step's two sections: the speech models (one required) and the language models
// (optional), each with its recommended model first and the others folded.
import { DownloadProgress } from "../ui/controls";
import { DownloadFailure } from "../ui/model-folder";
import { RECOMMENDED_LLM, RECOMMENDED_SPEECH, withoutRecommended } from "./model-catalogue";
import type { Download, ModelDownloads } from "./useModelDownloads";

/** A model's state at the end of its card: installed, downloading, or a Get button. */
function statusOf(busy: boolean) {
  return (isInstalled: boolean, d: Download | null, file: string, get: () => void, bar: boolean) =>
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
}

export function SpeechModels({ d }: { d: ModelDownloads }) {
  const { catalogue, installed, speech, speechFailure, getSpeech } = d;
  const rec = catalogue.find((m) => m.file_name === RECOMMENDED_SPEECH);
  const others = catalogue.filter((m) => m.file_name !== RECOMMENDED_SPEECH);
  const status = statusOf(d.busy);
  return (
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
      <DownloadFailure reason={speechFailure} kind="speech" onCheck={() => void d.reload()} />
    </section>
  );
}

export function LanguageModels({ d }: { d: ModelDownloads }) {
  const { llms, llm, llmFailure, getLlm } = d;
  const recLlm = llms.find((m) => m.file_name === RECOMMENDED_LLM);
  const otherLlms = llms.filter((m) => m.file_name !== RECOMMENDED_LLM);
  const status = statusOf(d.busy);
  const gb = (mb: number) => (mb / 1000).toFixed(1);
  return (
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
      <DownloadFailure reason={llmFailure} kind="llm" onCheck={() => void d.reload()} />
    </section>
  );
}
