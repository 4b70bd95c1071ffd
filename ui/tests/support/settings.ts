// Opens the settings dialog in the dashboard window of a browser-test harness.
import type { Harness, OpenedPage } from "./harness";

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
