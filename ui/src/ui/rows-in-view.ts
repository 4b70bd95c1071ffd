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
  const [view, setView] = useState({ top: 0, height: 0 });
  const [, setMeasured] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  const drawn = useRef<HTMLDivElement>(null);

  const sizes = items.map((l) => heights.current.of.get(l) ?? guess);
  const { first, end, firstTop, total } = rowsInView(sizes, view.top, view.height, margin);

  /** Where the view stands from the list's top. */
  const read = () => {
    const el = scroller.current;
    if (!el) return;
    const at = list.current ? list.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
    setView({ top: el.scrollTop - at, height: el.clientHeight });
  };

  // The view follows the scroller's size; a new width lays every row out anew.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const fit = () => {
      if (el.clientWidth !== heights.current.width) heights.current = { width: el.clientWidth, of: new WeakMap() };
      read();
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    const rows = drawn.current?.children;
    if (!rows) return;
    let changed = false;
    let above = 0;
    for (let i = 0, bottom = firstTop; i < rows.length; i++) {
      const item = items[first + i];
      const was = sizes[first + i];
      bottom += was;
      const h = (rows[i] as HTMLElement).offsetHeight;
      if (!item || h === was) continue;
      if (bottom <= view.top) above += h - was;
      heights.current.of.set(item, h);
      changed = true;
    }
    if (!changed) return;
    const el = scroller.current;
    if (el && above && !following) el.scrollTop += above;
    setMeasured((n) => n + 1);
  });

  return { first, end, firstTop, total, list, drawn, scrolled: read };
}
