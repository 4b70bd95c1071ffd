// The part of a scrolling list in view: follows scrolling and the size of the window; measured
// before the first frame, so the rows drawn first fill the view.
import { useLayoutEffect, useState } from "preact/hooks";

export function useScrollView(scroller: { current: HTMLDivElement | null }) {
  const [view, setView] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    // The same place keeps the same object, so the observer's first call (and a scroll event that
    // moved nothing) draws the list again for nothing.
    const measure = () => {
      const top = el.scrollTop;
      const height = el.clientHeight;
      setView((v) => (v.top === top && v.height === height ? v : { top, height }));
    };
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      ro.disconnect();
    };
  }, []);
  return view;
}
