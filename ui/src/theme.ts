import { storedTheme } from "./storage";

/** "light" gives the light theme; every other value the dark one. */
export function applyTheme(value: unknown = storedTheme()): void {
  const root = document.documentElement;
  if (value === "light") {
    root.classList.remove("dark");
    root.classList.add("light");
  } else {
    root.classList.remove("light");
    root.classList.add("dark");
  }
}

/** The theme named by a "theme-changed" payload. */
export function themeOfPayload(payload: unknown): unknown {
  return payload && typeof payload === "object" ? (payload as { theme?: unknown }).theme : undefined;
}
