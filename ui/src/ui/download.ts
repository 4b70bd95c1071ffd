// One model download (the settings panels and the set-up's Models step): marks it running, reloads
// after it and clears the mark either way; a failure is logged and handed on to be shown.
import { errorText } from "../ipc/ipc";

export async function runDownload(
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
