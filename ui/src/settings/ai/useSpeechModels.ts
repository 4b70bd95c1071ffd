// The speech models panel's state: the installed models, the active one, which catalogue entries
// of the other engine are cached, and one download at a time with its progress.
import { useEffect, useState } from "preact/hooks";
import { showFailure } from "../../dashboard/toasts";
import { ipc } from "../../ipc/ipc";
import { percentOf } from "../../ui/controls";
import { useOnWindowFocus } from "../../ui/model-folder";
import { asList } from "../apply";
import { SPEECH_CATALOGUE } from "../speech-catalogue";
import { runDownload } from "../../ui/download";

const confirm_ = (text: string) => window.confirm(text);

export function useSpeechModels() {
  const bus = ipc();
  const [installed, setInstalled] = useState<string[]>([]);
  const [selected, setSelected] = useState("auto");
  const [cached, setCached] = useState<Record<string, boolean>>({});
  const [downloading, setDownloading] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [failed, setFailed] = useState<{ file: string; reason: string } | null>(null);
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
  useOnWindowFocus(() => void reloadInstalled());
  const setActive = (v: string) => {
    setSelected(v);
    void bus.invoke("set_active_whisper_model", { fileName: v === "auto" ? null : v }).catch((e) => showFailure("Failed to set the active model:", e));
  };
  const download = (file: string) =>
    runDownload(file, setDownloading, setPercent, () => bus.invoke("download_whisper_model", { modelName: file }), reloadInstalled, "Download failed:", (reason) =>
      setFailed(reason === null ? null : { file, reason }),
    );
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
  // A failure stays shown until its model is there, however it came.
  const failure = failed && !installed.includes(failed.file) ? failed.reason : null;
  const recheck = () => void reloadInstalled();
  return { installed, selected, cached, downloading, percent, failure, recheck, confirm, setConfirm, setActive, download, remove, removeAll };
}

export type SpeechModelsState = ReturnType<typeof useSpeechModels>;
