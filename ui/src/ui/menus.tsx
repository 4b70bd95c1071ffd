// Keyboard use of lists and their context menus: the menu key (Shift+F10 or the Menu key) opens a
// row's menu at the row, the arrow keys walk the rows and a menu's entries, Escape closes a menu and
// gives the focus back to where it was.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

/** The keys that ask for a context menu from the keyboard. */
export function isMenuKey(e: KeyboardEvent): boolean {
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey);
}

/**
 * Where a context menu opens: at the pointer for a click, below the start of `el` when the event
 * came from the keyboard (which reports no pointer place inside the element).
 */
export function menuPoint(e: MouseEvent | KeyboardEvent, el: Element): { x: number; y: number } {
  const r = el.getBoundingClientRect();
  if (e instanceof MouseEvent) {
    const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (inside && (e.clientX !== 0 || e.clientY !== 0)) return { x: e.clientX, y: e.clientY };
  }
  return { x: Math.round(r.left + 24), y: Math.round(r.bottom) };
}

/**
 * Handlers for a row that has a context menu: the mouse's right button and the menu keys both open
 * it through `open(x, y)`.
 */
export function rowMenuHandlers(open: (x: number, y: number) => void) {
  return {
    onContextMenu: (e: MouseEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const p = menuPoint(e, e.currentTarget as Element);
      open(p.x, p.y);
    },
    onKeyDown: (e: KeyboardEvent) => {
      if (!isMenuKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
      const p = menuPoint(e, e.currentTarget as Element);
      open(p.x, p.y);
    },
  };
}

/** The step an arrow key asks for in a vertical list: -1, +1, or the first or the last; null for other keys. */
export function listStep(e: KeyboardEvent): -1 | 1 | "first" | "last" | null {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return null;
  if (e.key === "ArrowDown") return 1;
  if (e.key === "ArrowUp") return -1;
  if (e.key === "Home") return "first";
  if (e.key === "End") return "last";
  return null;
}

/** The index `step` leads to from `at` in a list of `n` (staying at the ends). */
export function stepIndex(at: number, n: number, step: -1 | 1 | "first" | "last"): number {
  if (step === "first") return 0;
  if (step === "last") return n - 1;
  return Math.max(0, Math.min(n - 1, at + step));
}

export interface ContextMenuProps {
  x: number;
  y: number;
  onClose: () => void;
  /** Clicks inside stay inside (the window's click does not close the menu). */
  holdClicks?: boolean;
  children: ComponentChildren;
}

/**
 * A context menu at (x, y), kept inside the window. It takes the focus on its first entry; the
 * arrow keys move between entries, Escape and Tab close it, and the focus goes back to the element
 * that had it before.
 */
export function ContextMenu({ x, y, onClose, holdClicks, children }: ContextMenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const before = useRef<Element | null>(null);
  // Before the first paint, so a key pressed right after the menu key already goes to the menu.
  useLayoutEffect(() => {
    before.current = document.activeElement;
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    if (r.right > window.innerWidth) el.style.left = `${Math.max(0, window.innerWidth - r.width - 4)}px`;
    if (r.bottom > window.innerHeight) el.style.top = `${Math.max(0, window.innerHeight - r.height - 4)}px`;
    el.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    return () => {
      // Back to the row the menu belongs to, unless the focus has gone elsewhere meanwhile.
      const prev = before.current;
      const now = document.activeElement;
      const lost = !now || now === document.body || !!el.contains(now);
      if (lost && prev instanceof HTMLElement && prev.isConnected) prev.focus();
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    const step = listStep(e);
    if (step === null) return;
    e.preventDefault();
    const items = Array.from(box.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? []);
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[stepIndex(at < 0 ? 0 : at, items.length, step)]?.focus();
  };
  return (
    <div
      ref={box}
      class="context-menu"
      role="menu"
      style={{ left: `${x}px`, top: `${y}px` }}
      onKeyDown={onKeyDown}
      onClick={holdClicks ? (e) => e.stopPropagation() : undefined}
      onContextMenu={(e) => e.preventDefault()}
    >
      {children}
    </div>
  );
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * A modal dialog's focus: while `open`, the focus moves into `box` (onto `first` when it matches)
 * and Tab cycles inside it; when it closes, the focus goes back to where it was before. The focus
 * moves before the dialog is first painted, so no key pressed once it shows reaches what lies
 * behind it.
 */
export function useDialogFocus(open: boolean, box: { current: HTMLElement | null }, first?: string) {
  useLayoutEffect(() => {
    if (!open) return;
    const before = document.activeElement;
    const el = box.current;
    if (!el) return;
    (el.querySelector<HTMLElement>(first ?? FOCUSABLE) ?? el.querySelector<HTMLElement>(FOCUSABLE))?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const all = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((c) => c.offsetParent !== null);
      if (all.length === 0) return;
      const at = all.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && at <= 0) {
        e.preventDefault();
        all[all.length - 1].focus();
      } else if (!e.shiftKey && (at < 0 || at === all.length - 1)) {
        e.preventDefault();
        all[0].focus();
      }
    };
    el.addEventListener("keydown", onKey);
    return () => {
      el.removeEventListener("keydown", onKey);
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [open]);
}
