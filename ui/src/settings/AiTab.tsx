// The AI & Models tab: on-device engines when the system offers them, the speech models of the
// live transcription, and the assistant's local language models.
import { useEffect, useRef, useState } from "preact/hooks";
import { showFailure } from "../dashboard/toasts";
import { errorText, ipc } from "../ipc/ipc";
import type { LlmModelInfo } from "../setup/SetupWizard";
import { Card, DownloadProgress, percentOf, Select, type Option } from "../ui/controls";
import { DownloadFailure } from "../ui/model-folder";
import { announceLlmStatus } from "../llm-status";
import { asList } from "./apply";
import { SwitchRow } from "./SwitchRow";
import { displayName, SPEECH_CATALOGUE, TIERS } from "./speech-catalogue";

interface Availability {
  available: boolean;
  status?: string;
  reason?: string | null;
}
interface TessaryStatus {
  llm: Availability;
  speech: Availability;
}

export function AiTab() {
  const bus = ipc();
  const [status, setStatus] = useState<TessaryStatus | null>(null);
  const [transcription, setTranscription] = useState("whisper");
  const [llmBackend, setLlmBackend] = useState("llama_run");
  useEffect(() => {
    void (async () => {
      try {
        const s = await bus.invoke("check_tessary_availability");
        const t = await bus.invoke("get_transcription_backend");
        const l = await bus.invoke("get_llm_backend");
        setTranscription(t);
        setLlmBackend(l);
        setStatus(s);
      } catch (e) {
        console.error("Failed to load AI settings:", e);
      }
    })();
  }, []);
  const anyOnDevice = !!status && (status.llm?.available || status.speech?.available);
  return (
    <div class="settings-tab" data-tab="ai">
      <h2>AI & Models</h2>
      <p class="muted">Manage transcription and local AI models</p>
      {status && anyOnDevice && (
        <Card title="On-device AI">
          <EngineRow
            title="Transcription Engine"
            hint={transcription === "apple_speech" ? "Using the system's on-device speech engine" : "Using Whisper (local model)"}
            value={transcription}
            options={[
              { value: "whisper", label: "Whisper (Local)" },
              ...(status.speech?.available ? [{ value: "apple_speech", label: "System speech engine" }] : []),
            ]}
            cmd="set_transcription_backend"
            failure="Failed to set transcription backend:"
            onSet={setTranscription}
          />
          <EngineRow
            title="AI Assistant Engine"
            hint={llmBackend === "apple_foundation" ? "Using the system's on-device language model" : "Using local Llama model"}
            value={llmBackend}
            options={[
              { value: "llama_run", label: "Local LLM (Llama)" },
              ...(status.llm?.available ? [{ value: "apple_foundation", label: "System language model" }] : []),
            ]}
            cmd="set_llm_backend"
            failure="Failed to set LLM backend:"
            onSet={setLlmBackend}
          />
        </Card>
      )}
      {status && !anyOnDevice && (
        <Card title="On-device AI" class="not-available">
          <strong>Not Available</strong>
          <p class="muted">{status.llm?.reason || "No on-device AI library is installed on this system; the local models below are used."}</p>
        </Card>
      )}
      <SpeechModels />
      <LanguageModels />
    </div>
  );
}

/** One download of a panel: marks it running, reloads after it and clears the mark either way. */
async function runDownload(
  file: string,
  setDownloading: (f: string | null) => void,
  setPercent: (p: number | null) => void,
  start: () => Promise<unknown>,
  reload: () => Promise<unknown>,
  failure: string,
  setError: (reason: string | null) => void,
) {
  setDownloading(file);
  setPercent(null);
  setError(null);
  try {
    await start();
    await reload();
  } catch (e) {
    console.error(failure, e);
    setError(errorText(e));
  } finally {
    setDownloading(null);
    setPercent(null);
  }
}

/** An engine choice; the list shows a value only once its command succeeded. */
function EngineRow(p: { title: string; hint: string; value: string; options: Option[]; cmd: "set_llm_backend" | "set_transcription_backend"; failure: string; onSet: (v: string) => void }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <div class="setting-title">{p.title}</div>
        <div class="setting-hint">{p.hint}</div>
      </div>
      <Select
        label={p.title}
        value={p.value}
        options={p.options}
        onChange={(v) =>
          void ipc()
            .invoke(p.cmd, { backend: v })
            .then(
              () => p.onSet(v),
              (e) => showFailure(p.failure, e),
            )
        }
      />
    </div>
  );
}

function SpeechModels() {
  const bus = ipc();
  const [installed, setInstalled] = useState<string[]>([]);
  const [selected, setSelected] = useState("auto");
  const [cached, setCached] = useState<Record<string, boolean>>({});
  const [downloading, setDownloading] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const reloadInstalled = () =>
    bus.invoke("list_installed_models").then(
      (v) => setInstalled(asList<string>(v)),
      () => setInstalled([]),
    );
  useEffect(() => {
    void reloadInstalled();
    bus.invoke("get_active_whisper_model").then(
      (v) => setSelected(typeof v === "string" && v ? v : "auto"),
      () => {},
    );
    void (async () => {
      for (const m of SPEECH_CATALOGUE.filter((x) => x.engine === "ct2")) {
        const ok = await bus.invoke("is_ct2_model_installed", { modelId: m.id }).then((v) => v === true, () => false);
        setCached((c) => ({ ...c, [m.id]: ok }));
      }
    })();
    return bus.listen("model-download-progress", (p) => {
      const pc = percentOf(p);
      if (pc !== null) setPercent(pc);
    });
  }, []);
  const setActive = (v: string) => {
    setSelected(v);
    void bus.invoke("set_active_whisper_model", { fileName: v === "auto" ? null : v }).catch((e) => showFailure("Failed to set the active model:", e));
  };
  const download = (file: string) =>
    runDownload(file, setDownloading, setPercent, () => bus.invoke("download_whisper_model", { modelName: file }), reloadInstalled, "Download failed:", setFailure);
  const remove = async (file: string) => {
    setConfirm(null);
    try {
      await bus.invoke("delete_whisper_model", { fileName: file });
      await reloadInstalled();
      if (selected === file) {
        setSelected("auto");
        await bus.invoke("set_active_whisper_model", { fileName: null });
      }
    } catch (e) {
      showFailure("Delete failed:", e);
    }
  };
  const removeAll = async () => {
    if (!confirm_(`Delete all ${installed.length} installed models?`)) return;
    try {
      await bus.invoke("delete_all_whisper_models");
      await reloadInstalled();
      setSelected("auto");
    } catch (e) {
      showFailure("Failed to delete all models:", e);
    }
  };
  return (
    <section class="settings-section" data-section="speech-models">
      <h3>Transcription Models (Whisper)</h3>
      <Card title="Active Model" hint="Smaller models are faster, larger models are more accurate.">
        <Select
          label="Active Model"
          value={selected}
          options={[{ value: "auto", label: "Auto (best available)" }, ...installed.map((f) => ({ value: f, label: displayName(f) }))]}
          onChange={setActive}
        />
      </Card>
      {TIERS.map((tier) => (
        <div class="tier">
          <h4>{tier}</h4>
          {SPEECH_CATALOGUE.filter((m) => m.tier === tier).map((m) => {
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
                      {confirm === file ? (
                        <>
                          <button class="btn small danger" onClick={() => void remove(file!)}>
                            Confirm
                          </button>
                          <button class="btn small" onClick={() => setConfirm(null)}>
                            Cancel
                          </button>
                        </>
                      ) : (
                        <button class="btn small" title="Delete" aria-label="Delete" onClick={() => setConfirm(file!)}>
                          🗑
                        </button>
                      )}
                    </>
                  ) : downloading === file ? (
                    <DownloadProgress percent={percent} />
                  ) : (
                    <button class="btn small" disabled={downloading !== null} onClick={() => void download(file!)}>
                      Download
                    </button>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      ))}
      <DownloadFailure reason={failure} kind="speech" />
      {installed.length > 0 && (
        <button class="btn danger" onClick={() => void removeAll()}>
          Delete All Models ({installed.length})
        </button>
      )}
    </section>
  );
}

const confirm_ = (text: string) => window.confirm(text);

interface LlmStatus {
  enabled: boolean;
  model_loaded: boolean;
  model_name: string | null;
  ram_usage_mb: number | null;
}

function LanguageModels() {
  const bus = ipc();
  const [models, setModels] = useState<LlmModelInfo[]>([]);
  const [status, setStatus] = useState<LlmStatus | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const alive = useRef(true);
  const loadModels = () =>
    bus.invoke("get_available_llm_models").then(
      (v) => alive.current && setModels(asList<LlmModelInfo>(v)),
      (e) => console.error("Failed to get LLM models:", e),
    );
  const loadStatus = () =>
    bus.invoke("get_llm_status").then(
      (s) => {
        if (!alive.current) return;
        setStatus(s);
        setEnabled(s?.enabled === true);
      },
      (e) => console.error("Failed to get LLM status:", e),
    );
  useEffect(() => {
    void loadModels();
    void loadStatus();
    const poll = setInterval(() => void loadStatus(), 5000);
    const off = bus.listen("llm-download-progress", (p) => {
      const pc = percentOf(p);
      if (pc !== null) setPercent(pc);
    });
    return () => {
      alive.current = false;
      clearInterval(poll);
      off();
    };
  }, []);
  const download = (file: string) =>
    runDownload(file, setDownloading, setPercent, () => bus.invoke("download_llm_model", { fileName: file }), loadModels, "Failed to download model:", setFailure);
  const remove = async (file: string) => {
    setConfirm(null);
    try {
      await bus.invoke("delete_llm_model", { fileName: file });
      await Promise.all([loadModels(), loadStatus()]);
    } catch (e) {
      showFailure("Failed to delete model:", e);
    }
  };
  const unload = async () => {
    try {
      await bus.invoke("unload_llm");
      await loadStatus();
    } catch (e) {
      showFailure("Failed to unload model:", e);
    }
  };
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
          <button class="btn small" onClick={() => void unload()}>
            Unload
          </button>
          <p class="muted">Model auto-unloads after 60 seconds of inactivity.</p>
        </Card>
      )}
      {enabled ? (
        <>
          <h4>Available Models</h4>
          {models.map((m) => (
            <div class="model-card" data-model={m.file_name}>
              <div>
                <strong>{m.name}</strong> <span class="badge">{m.parameters}</span>
                {m.installed && <span class="badge">Installed</span>}
                <div class="muted">{m.description}</div>
                <div class="muted">{m.size_mb} MB download</div>
              </div>
              <div class="model-actions">
                {m.installed ? (
                  confirm === m.file_name ? (
                    <>
                      <button class="btn small danger" onClick={() => void remove(m.file_name)}>
                        Confirm
                      </button>
                      <button class="btn small" onClick={() => setConfirm(null)}>
                        Cancel
                      </button>
                    </>
                  ) : (
                    <button class="btn small" title="Delete" aria-label="Delete" onClick={() => setConfirm(m.file_name)}>
                      🗑
                    </button>
                  )
                ) : downloading === m.file_name ? (
                  <DownloadProgress percent={percent} />
                ) : (
                  <button class="btn small" disabled={downloading !== null} onClick={() => void download(m.file_name)}>
                    Download
                  </button>
                )}
              </div>
            </div>
          ))}
          <DownloadFailure reason={failure} kind="llm" />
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
