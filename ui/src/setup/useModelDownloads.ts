// The Models step's state: both catalogues and the installed speech models, and one download of
// each kind at a time with its progress and its failure. The lists are read again when the window
// gets the focus back, so a model file copied into the folder by hand shows as installed.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { percentOf } from "../ui/controls";
import { runDownload } from "../ui/download";
import { useOnWindowFocus } from "../ui/model-folder";
import type { LlmModelInfo, WhisperModel } from "./model-catalogue";

export interface Download {
  file: string;
  percent: number;
}

/** A download that failed: the file and why. */
interface Failure {
  file: string;
  reason: string;
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

type SetDownload = (f: Download | null | ((d: Download | null) => Download | null)) => void;
// A download's mark carries its percent: it starts at 0, and a cleared percent reads 0.
const mark = (set: SetDownload) => (file: string | null) => set(file === null ? null : { file, percent: 0 });
const progress = (set: SetDownload) => (p: number | null) => set((d) => d && { ...d, percent: p ?? 0 });

export function useModelDownloads() {
  const [catalogue, setCatalogue] = useState<WhisperModel[]>([]);
  const [installed, setInstalled] = useState<string[]>([]);
  const [llms, setLlms] = useState<LlmModelInfo[]>([]);
  const [speech, setSpeech] = useState<Download | null>(null);
  const [llm, setLlm] = useState<Download | null>(null);
  const [speechFailed, setSpeechFailed] = useState<Failure | null>(null);
  const [llmFailed, setLlmFailed] = useState<Failure | null>(null);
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
  useOnWindowFocus(() => void reload());
  const busy = speech !== null || llm !== null;
  // One download of a kind: its mark, its failure, and the steps that fetch and switch it on.
  const download = (
    file: string,
    set: SetDownload,
    failed: (f: Failure | null) => void,
    steps: () => Promise<void>,
    failure: string,
  ) =>
    runDownload(file, mark(set), progress(set), steps, reload, failure, (reason) =>
      failed(reason === null ? null : { file, reason }),
    );
  const getSpeech = (file: string) =>
    download(
      file,
      setSpeech,
      setSpeechFailed,
      async () => {
        await ipc().invoke("download_whisper_model", { modelName: file });
        await ipc().invoke("set_active_whisper_model", { fileName: file });
      },
      "Failed to download model:",
    );
  const getLlm = (file: string) =>
    download(
      file,
      setLlm,
      setLlmFailed,
      async () => {
        await ipc().invoke("download_llm_model", { fileName: file });
        await ipc().invoke("set_llm_enabled", { enabled: true });
      },
      "Failed to download LLM model:",
    );

  // A failure stays shown until its model is there, however it came.
  const speechFailure = speechFailed && !installed.includes(speechFailed.file) ? speechFailed.reason : null;
  const llmFailure = llmFailed && !llms.some((m) => m.file_name === llmFailed.file && m.installed) ? llmFailed.reason : null;
  return { catalogue, installed, llms, speech, llm, speechFailure, llmFailure, busy, getSpeech, getLlm, reload };
}

export type ModelDownloads = ReturnType<typeof useModelDownloads>;
