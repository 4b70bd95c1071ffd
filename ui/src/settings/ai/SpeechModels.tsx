// The AI tab's speech models: the active model, the catalogue by tier with download, set active and
// delete, and deleting them all.
import { Card, DownloadProgress, Select } from "../../ui/controls";
import { DownloadFailure } from "../../ui/model-folder";
import { displayName, SPEECH_CATALOGUE, TIERS, type SpeechEntry } from "../speech-catalogue";
import { DeleteModel } from "./DeleteModel";
import { useSpeechModels, type SpeechModelsState } from "./useSpeechModels";

type Entry = SpeechEntry;

function SpeechModelCard({ m, s }: { m: Entry; s: SpeechModelsState }) {
  const { installed, selected, cached, downloading, percent, confirm, setConfirm, setActive } = s;
  const file = m.fileName;
  const isInstalled = !!file && installed.includes(file);
  const active = !!file && selected === file;
  return (
    <div class="model-card" data-model={m.id}>
      <div>
        <strong>{m.title}</strong> <span class="badge">{m.engine.toUpperCase()}</span>
        {active && <span class="badge ok">✓ Active</span>}
        {isInstalled && !active && <span class="badge">Installed</span>}
        {m.engine === "ct2" && cached[m.id] && <span class="badge">Cached</span>}
        <div class="muted">{m.description}</div>
      </div>
      <div class="model-actions">
        {m.engine === "ct2" ? (
          <span class="badge">Coming Soon</span>
        ) : isInstalled ? (
          <>
            {!active && (
              <button class="btn small" onClick={() => setActive(file!)}>
                Set Active
              </button>
            )}
            <DeleteModel file={file!} confirm={confirm} setConfirm={setConfirm} remove={s.remove} />
          </>
        ) : downloading === file ? (
          <DownloadProgress percent={percent} />
        ) : (
          <button class="btn small" disabled={downloading !== null} onClick={() => void s.download(file!)}>
            Download
          </button>
        )}
      </div>
    </div>
  );
}

export function SpeechModels() {
  const s = useSpeechModels();
  const { installed, selected, failure } = s;
  return (
    <section class="settings-section" data-section="speech-models">
      <h3>Transcription Models (Whisper)</h3>
      <Card title="Active Model" hint="Smaller models are faster, larger models are more accurate.">
        <Select
          label="Active Model"
          value={selected}
          options={[{ value: "auto", label: "Auto (best available)" }, ...installed.map((f) => ({ value: f, label: displayName(f) }))]}
          onChange={s.setActive}
        />
      </Card>
      {TIERS.map((tier) => (
        <div class="tier">
          <h4>{tier}</h4>
          {SPEECH_CATALOGUE.filter((m) => m.tier === tier).map((m) => (
            <SpeechModelCard m={m} s={s} />
          ))}
        </div>
      ))}
      <DownloadFailure reason={failure} kind="speech" onCheck={s.recheck} />
      {installed.length > 0 && (
        <button class="btn danger" onClick={() => void s.removeAll()}>
          Delete All Models ({installed.length})
        </button>
      )}
    </section>
  );
}
