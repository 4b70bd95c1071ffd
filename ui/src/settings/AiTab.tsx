// The AI & Models tab: on-device engines when the system offers them, the speech models of the
// live transcription, and the assistant's local language models (each panel in ai/, its state in a
// hook there).
import { useEffect, useState } from "preact/hooks";
import { showFailure } from "../dashboard/toasts";
import { ipc } from "../ipc/ipc";
import { Card, Select, type Option } from "../ui/controls";
import { LanguageModels } from "./ai/LanguageModels";
import { SpeechModels } from "./ai/SpeechModels";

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
