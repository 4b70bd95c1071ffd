// Keeps the keyboard's place when a view changes under it. A control that goes away or turns
// disabled while it has the focus (a wizard step's Continue, Start becoming Stop, a row that opens
// its recording, Back, a saved title, a deletion) leaves the focus on the page's body, where the
// next Tab would start again from the top: the focus goes instead to the element the view now shown
// marks with `data-view-focus` (its heading or first control). Only while the keyboard is in use:
// after a pointer press the focus stays where the pointer left it.

let lastKey = 0;
let lastPointer = 0;

function check(): void {
  const active = document.activeElement;
  if ((active && active !== document.body) || lastKey <= lastPointer || !document.hasFocus()) return;
  // None while the view is still being drawn: its next change tries again.
  document.querySelector<HTMLElement>("[data-view-focus]")?.focus();
}

/** Installs the keeper on this window's page (once). */
export function keepFocusAcrossViews(): void {
  document.addEventListener("keydown", () => (lastKey = performance.now()), true);
  document.addEventListener("pointerdown", () => (lastPointer = performance.now()), true);
  new MutationObserver(check).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["disabled", "hidden"],
  });
}
