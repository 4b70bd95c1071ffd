// A long list of rows in a scroller, of which only those in view (and a margin around it) are in
// the page: the others stand as the height they were measured at (or a guess, before they were
// drawn). The live transcripts hold up to 1,500 lines while a new one may come every few tenths of
// a second, and show about ten: each row drawn keeps its elements, their layout and WebKit's
// render data for as long as it stays in the page.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { rowsInView } from "../dashboard/detail/transcript";

export interface RowsInView {
  /** The rows to draw: items[first] to items[end - 1]. */
  first: number;
  end: number;
  /** The drawn rows' offset from the list's top, and the whole list's height (pixels). */
  firstTop: number;
  total: number;
  /** The list's element (as high as `total`) and the drawn rows' element inside it. */
  list: { current: HTMLDivElement | null };
  drawn: { current: HTMLDivElement | null };
  /** To be called from the scroller's scroll handler. */
  scrolled: () => void;
}

/**
 * The rows of `items` in `scroller`'s view. The list's element may sit below other content of the
 * scroller. The drawn rows' real heights replace the guesses; when that moves what lies above the
 * view and the view does not follow the end (`following`), the scroll position takes the change,
 * so the rows read stay where they are.
 */
export function useRowsInView<T extends object>(
  items: T[],
  scroller: { current: HTMLElement | null },
  guess: number,
  margin: number,
  following: boolean,
): RowsInView {
  const heights = useRef({ width: 0, of: new WeakMap<T, number>() });
  // The view is read on every scroll, and most scrolls leave the rows drawn as they are: only a
  // view that the drawn rows no longer cover (with half the margin) draws again.
  const view = useRef({ top: 0, height: 0 });
  const [, redraw] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  const drawn = useRef<HTMLDivElement>(null);

  const sizes = items.map((l) => heights.current.of.get(l) ?? guess);
  const { first, end, firstTop, total } = rowsInView(sizes, view.current.top, view.current.height, margin);
  const shown = useRef({ sizes, first, end });
  shown.current = { sizes, first, end };

  /** Where the view stands from the list's top; a new render when it needs other rows. */
  const read = () => {
    const el = scroller.current;
    if (!el) return;
    const at = list.current ? list.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
    const next = { top: el.scrollTop - at, height: el.clientHeight };
    const was = view.current;
    view.current = next;
    if (next.height !== was.height) return redraw((n) => n + 1);
    const s = shown.current;
    const needed = rowsInView(s.sizes, next.top, next.height, margin / 2);
    if (needed.first < s.first || needed.end > s.end) redraw((n) => n + 1);
  };

  // The view follows the scroller's size; a new width lays every row out anew.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const fit = () => {
      if (el.clientWidth !== heights.current.width) {
        heights.current = { width: el.clientWidth, of: new WeakMap() };
        redraw((n) => n + 1);
      }
      read();
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // Rows drawn for the first time at this width are measured; a row's text does not change, so a
  // row measured once keeps its height (reading it again would lay the page out for nothing).
  useLayoutEffect(() => {
    const rows = drawn.current?.children;
    if (!rows) return;
    let changed = false;
    let above = 0;
    for (let i = 0, bottom = firstTop; i < rows.length; i++) {
      const item = items[first + i];
      const was = sizes[first + i];
      bottom += was;
      if (!item || heights.current.of.has(item)) continue;
      const h = (rows[i] as HTMLElement).offsetHeight;
      heights.current.of.set(item, h);
      if (h === was) continue;
      if (bottom <= view.current.top) above += h - was;
      changed = true;
    }
    if (!changed) return;
    const el = scroller.current;
    if (el && above && !following) el.scrollTop += above;
    redraw((n) => n + 1);
  });

  return { first, end, firstTop, total, list, drawn, scrolled: read };
}
