// One download of a models panel: marks it running, reloads after it and clears the mark either way.
import { errorText } from "../../ipc/ipc";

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
