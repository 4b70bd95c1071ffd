// The General tab's launch and storage settings, read when the tab opens.
import { useEffect } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import { useSetting } from "../apply";

export function useStorageSettings() {
  const bus = ipc();
  const [launch, setLaunch, loadLaunch] = useSetting(true);
  const [keepAudio, setKeepAudio, loadKeepAudio] = useSetting(true);
  const [autoDelete, setAutoDelete, loadAutoDelete] = useSetting(false);
  const [days, setDays, loadDays] = useSetting(30);

  useEffect(() => {
    bus.invoke("is_auto_launch_enabled").then(
      (v) => loadLaunch(v === true),
      (e) => console.error("Failed to load auto-launch setting", e),
    );
    void (async () => {
      try {
        loadKeepAudio((await bus.invoke("get_keep_audio_files")) === true);
        loadAutoDelete((await bus.invoke("get_auto_delete_enabled")) === true);
        loadDays(Number(await bus.invoke("get_auto_delete_days")));
      } catch (e) {
        console.error("Failed to load storage settings", e);
      }
    })();
  }, []);

  return { launch, setLaunch, keepAudio, setKeepAudio, autoDelete, setAutoDelete, days, setDays };
}

export type StorageSettings = ReturnType<typeof useStorageSettings>;
