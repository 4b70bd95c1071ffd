// The language models panel's state: the catalogue, the assistant's status (read again every five
// seconds), one download at a time with its progress, deleting and unloading.
import { useEffect, useRef, useState } from "preact/hooks";
import { showFailure } from "../../dashboard/toasts";
import { ipc } from "../../ipc/ipc";
import type { LlmModelInfo } from "../../setup/SetupWizard";
import { percentOf } from "../../ui/controls";
import { useOnWindowFocus } from "../../ui/model-folder";
import { asList } from "../apply";
import { runDownload } from "../../ui/download";

interface LlmStatus {
  enabled: boolean;
  model_loaded: boolean;
  model_name: string | null;
  ram_usage_mb: number | null;
}

export function useLanguageModels() {
  const bus = ipc();
  const [models, setModels] = useState<LlmModelInfo[]>([]);
  const [status, setStatus] = useState<LlmStatus | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [failed, setFailed] = useState<{ file: string; reason: string } | null>(null);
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
  useOnWindowFocus(() => void loadModels());
  const download = (file: string) =>
    runDownload(file, setDownloading, setPercent, () => bus.invoke("download_llm_model", { fileName: file }), loadModels, "Failed to download model:", (reason) =>
      setFailed(reason === null ? null : { file, reason }),
    );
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
  // A failure stays shown until its model is there, however it came.
  const failure = failed && !models.some((m) => m.file_name === failed.file && m.installed) ? failed.reason : null;
  const recheck = () => void loadModels();
  return { models, status, enabled, setEnabled, downloading, percent, failure, recheck, confirm, setConfirm, loadStatus, download, remove, unload };
}

export type LanguageModelsState = ReturnType<typeof useLanguageModels>;
