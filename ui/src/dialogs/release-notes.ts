// Release notes by version, cached in local storage for five minutes, five versions at most.
import { ipc } from "../ipc/ipc";
import { getItem, Keys, setItem } from "../storage";

export const CACHE_MS = 300_000;
const MAX_VERSIONS = 5;

type Cache = Record<string, { notes: string; fetchedAt: number }>;

function readCache(): Cache {
  try {
    const v = JSON.parse(getItem(Keys.releaseNotesCache) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Cache) : {};
  } catch {
    return {};
  }
}

/** The notes of a version, or null when there are none. */
export async function fetchReleaseNotes(version: string, now = () => Date.now()): Promise<string | null> {
  const cache = readCache();
  const hit = cache[version];
  if (hit && typeof hit.notes === "string" && now() - hit.fetchedAt < CACHE_MS) return hit.notes;
  let notes: string | null;
  try {
    notes = await ipc().invoke("fetch_release_notes", { version });
  } catch (e) {
    console.error("Failed to fetch release notes:", e);
    return null;
  }
  if (!notes) {
    console.warn("Release notes not found for version " + version);
    return null;
  }
  cache[version] = { notes, fetchedAt: now() };
  // Keep the five versions whose keys sort last as plain text.
  const keep = Object.keys(cache).sort().slice(-MAX_VERSIONS);
  const trimmed: Cache = {};
  for (const k of keep) trimmed[k] = cache[k];
  try {
    setItem(Keys.releaseNotesCache, JSON.stringify(trimmed));
  } catch {
    // a full storage only costs a refetch
  }
  return notes;
}

// The dashboard's version check: the stored versions of the What's New dialog.
export const lastAppVersion = () => getItem(Keys.lastAppVersion);
export const storeLastAppVersion = (v: string) => setItem(Keys.lastAppVersion, v);
export const storeWhatsNewSeen = (v: string) => setItem(Keys.whatsNewSeenVersion, v);
export const isWhatsNewSeen = (v: string) => getItem(Keys.whatsNewSeenVersion) === v;
