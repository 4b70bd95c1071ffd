// The AI tab's language models: the Local AI switch, the loaded model with Unload, and the
// catalogue with download and delete.
import { announceLlmStatus } from "../../llm-status";
import type { LlmModelInfo } from "../../setup/SetupWizard";
import { Card, DownloadProgress } from "../../ui/controls";
import { DownloadFailure } from "../../ui/model-folder";
import { SwitchRow } from "../SwitchRow";
import { DeleteModel } from "./DeleteModel";
import { useLanguageModels, type LanguageModelsState } from "./useLanguageModels";

function LanguageModelCard({ m, s }: { m: LlmModelInfo; s: LanguageModelsState }) {
  const { confirm, setConfirm, downloading, percent } = s;
  return (
    <div class="model-card" data-model={m.file_name}>
      <div>
        <strong>{m.name}</strong> <span class="badge">{m.parameters}</span>
        {m.installed && <span class="badge">Installed</span>}
        <div class="muted">{m.description}</div>
        <div class="muted">{m.size_mb} MB download</div>
      </div>
      <div class="model-actions">
        {m.installed ? (
          <DeleteModel file={m.file_name} confirm={confirm} setConfirm={setConfirm} remove={s.remove} />
        ) : downloading === m.file_name ? (
          <DownloadProgress percent={percent} />
        ) : (
          <button class="btn small" disabled={downloading !== null} onClick={() => void s.download(m.file_name)}>
            Download
          </button>
        )}
      </div>
    </div>
  );
}

export function LanguageModels() {
  const s = useLanguageModels();
  const { models, status, enabled, setEnabled, failure, loadStatus } = s;
  return (
    <section class="settings-section" data-section="llm-models">
      <h3>Local AI Models</h3>
      <Card>
        <SwitchRow
          title="Local AI"
          hint="Summarize transcripts and ask questions locally"
          checked={enabled}
          set={setEnabled}
          command="set_llm_enabled"
          failure="Failed to toggle LLM:"
          applied={() => {
            announceLlmStatus();
            return loadStatus();
          }}
        />
        {enabled && !models.some((m) => m.installed) && <p class="muted">Download a model below to use Local AI features.</p>}
      </Card>
      {enabled && status?.model_loaded && (
        <Card title="Model Loaded" hint={`Using ~${status.ram_usage_mb ?? 1500} MB RAM`}>
          <button class="btn small" onClick={() => void s.unload()}>
            Unload
          </button>
          <p class="muted">Model auto-unloads after 60 seconds of inactivity.</p>
        </Card>
      )}
      {enabled ? (
        <>
          <h4>Available Models</h4>
          {models.map((m) => (
            <LanguageModelCard m={m} s={s} />
          ))}
          <DownloadFailure reason={failure} kind="llm" onCheck={s.recheck} />
        </>
      ) : (
        <div class="card dashed">
          <p>Enable Local AI to summarize recordings and ask questions about transcripts.</p>
          <p class="muted">Requires ~1.1 GB download and ~1.5 GB RAM when active.</p>
        </div>
      )}
    </section>
  );
}
