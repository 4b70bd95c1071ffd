// The part of a scrolling list in view: follows scrolling and the size of the window; measured
// before the first frame, so the rows drawn first fill the view.
import { useLayoutEffect, useState } from "preact/hooks";

export function useScrollView(scroller: { current: HTMLDivElement | null }) {
  const [view, setView] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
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
