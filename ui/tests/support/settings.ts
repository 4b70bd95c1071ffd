// Opens the settings dialog in the dashboard window of a browser-test harness.
import { until, type Harness, type OpenedPage } from "./harness";

export const SEEN = { hasSeenOnboarding: "true" };
export const VIEW = { width: 1100, height: 820 };

export async function openSettings(
  h: Harness,
  tab: string,
  payload: Record<string, unknown> = { tab },
  storage: Record<string, string> = {},
): Promise<OpenedPage> {
  const w = await h.openWindow("dashboard", { ...SEEN, ...storage }, VIEW);
  await h.waitReady("dashboard");
  await h.emit("open-settings-modal", payload);
  await w.page.locator(`.settings-tab[data-tab=${tab}]`).waitFor();
  return w;
}
export const sw = (w: OpenedPage, name: string) => w.page.getByRole("switch", { name, exact: true });
export const checked = async (w: OpenedPage, name: string) => (await sw(w, name).getAttribute("aria-checked")) === "true";
export const select = (w: OpenedPage, name: string) => w.page.getByRole("combobox", { name, exact: true });

/**
 * Waits until the named controls show these values: a boolean is a switch's state, a string a
 * list's value. Each control loads its stored value with its own command, so one control showing
 * its value says nothing of the others. A timeout names what each control showed.
 */
export async function shows(w: OpenedPage, want: Record<string, boolean | string>, what: string, ms = 10000) {
  let seen: Record<string, boolean | string | null> = {};
  const read = async () => {
    seen = {};
    for (const [name, v] of Object.entries(want)) {
      const c = typeof v === "boolean" ? sw(w, name) : select(w, name);
      if ((await c.count()) !== 1) seen[name] = null;
      else seen[name] = typeof v === "boolean" ? await checked(w, name) : await c.inputValue();
    }
    return Object.entries(want).every(([k, v]) => seen[k] === v);
  };
  await until(read, ms, what).catch((e: Error) => {
    throw new Error(`${e.message}: showed ${JSON.stringify(seen)}`);
  });
}

/**
 * Records each alert of the page with what the About tab's update card showed at that moment (an
 * alert holds the page still, so whatever it shows then stays behind the alert). Returns a reader
 * of the alerts so far.
 */
export async function alertsWithUpdateCard(w: OpenedPage): Promise<() => Promise<{ text: string; card: string }[]>> {
  type Seen = { text: string; card: string }[];
  await w.page.evaluate(() => {
    const seen: { text: string; card: string }[] = [];
    (window as unknown as { __alerts: typeof seen }).__alerts = seen;
    window.alert = (text?: unknown) => void seen.push({ text: String(text), card: document.querySelector("[data-update]")?.textContent ?? "" });
  });
  return () => w.page.evaluate(() => (window as unknown as { __alerts: Seen }).__alerts) as Promise<Seen>;
}
