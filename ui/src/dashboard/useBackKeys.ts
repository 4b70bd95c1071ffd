// Back from a recording by keys, as in other desktop applications: Alt+Left anywhere, Escape where
// the key has no other use (not in a text field, nor while a dialog or a menu is open).
import { useEffect, useRef } from "preact/hooks";

/** True for an element where Escape belongs to the typing (a field, a text area, editable text). */
export function isTextField(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  if (t.isContentEditable || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement) return true;
  return t instanceof HTMLInputElement && !["button", "checkbox", "radio", "range", "submit", "reset"].includes(t.type);
}

export function useBackKeys(active: boolean, back: () => void): void {
  const go = useRef(back);
  go.current = back;
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.shiftKey) return;
      const altLeft = e.altKey && e.key === "ArrowLeft";
      const escape = !e.altKey && e.key === "Escape" && !isTextField(e.target);
      if (!altLeft && !escape) return;
      if (document.querySelector("[role=dialog], [role=menu], .context-menu")) return;
      e.preventDefault();
      go.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);
}
