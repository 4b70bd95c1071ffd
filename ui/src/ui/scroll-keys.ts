// The scrolling keys of a scroller that has the focus, done at once rather than animated: a list
// that lays out its rows as they come into view corrects its scroll position while they are
// measured, and WebKit ends an animated keyboard scroll at the first such correction, far short of
// where the key was going.

const LINE = 40;

/** Scrolls `el` for a scrolling key pressed on it; true when the key was one (its default is then prevented). */
export function scrollByKey(e: KeyboardEvent, el: HTMLElement): boolean {
  if (e.target !== el || e.altKey || e.ctrlKey || e.metaKey) return false;
  const page = Math.max(LINE, el.clientHeight - LINE);
  const end = el.scrollHeight - el.clientHeight;
  const to: Record<string, number> = {
    Home: 0,
    End: end,
    PageUp: el.scrollTop - page,
    PageDown: el.scrollTop + page,
    ArrowUp: el.scrollTop - LINE,
    ArrowDown: el.scrollTop + LINE,
    " ": el.scrollTop + (e.shiftKey ? -page : page),
  };
  if (!(e.key in to) || (e.shiftKey && e.key !== " ")) return false;
  e.preventDefault();
  el.scrollTop = Math.max(0, Math.min(end, to[e.key]));
  return true;
}
