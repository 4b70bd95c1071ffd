// The list view of the Recordings and Favorites tabs: filters, "Recording Now", groups by period,
// rows with their star and context menu. The rows, the live row and the scroll position are hooks
// in home/, the parts of the view there too.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { emptyState, filterRecordings, filterStart, groupRecordings, type Tab, type TimeFilter } from "./list-logic";
import { layout, pastFilter } from "./list-source";
import type { RecordingSummary } from "./recording";
import { FilterBar, RecordingNow, RowMenu, type MenuAt } from "./home/ListParts";
import { useLiveRow } from "./home/useLiveRow";
import { useRecordingList } from "./home/useRecordingList";
import { useScrollView } from "./home/useScrollView";
import { VirtualRows } from "./home/VirtualRows";

export { SEARCH_DEBOUNCE_MS } from "./home/useRecordingList";

export interface HomeViewProps {
  tab: Tab;
  timeFilter: TimeFilter;
  search: string;
  onPick: (r: RecordingSummary) => void;
  /** A search whose first result is to be opened once this view shows that search's results. */
  openFirst?: string | null;
  onOpenedFirst?: () => void;
}

export function HomeView(p: HomeViewProps) {
  const [filter, setFilter] = useState<TimeFilter>(p.timeFilter);
  const [openGroups, setOpenGroups] = useState(() => new Set(["Today", "Yesterday", "This Week"]));
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const query = p.search.trim();

  useEffect(() => setFilter(p.timeFilter), [p.timeFilter]);
  // Another filter shows its list from the top.
  useEffect(() => scroller.current?.scrollTo({ top: 0 }), [filter]);

  const live = useLiveRow(() => rows.reloadSame());
  const rows = useRecordingList(p.tab, query, scroller);
  const view = useScrollView(scroller);
  const { list, done, loading, source } = rows;

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener("click", close);
    return () => window.removeEventListener("click", close);
  }, [menu]);

  const shown = useMemo(() => filterRecordings(list, p.tab, filter), [list, p.tab, filter]);
  const groups = useMemo(() => groupRecordings(shown), [shown]);
  const { items, height } = useMemo(() => layout(groups, openGroups), [groups, openGroups]);
  const toggleGroup = (name: string) =>
    setOpenGroups((s) => {
      const n = new Set(s);
      if (n.has(name)) n.delete(name);
      else n.add(name);
      return n;
    });

  // More rows while the end of what is drawn comes near the view, until the source is exhausted
  // or, for a time filter over the whole library, its rows reach past the filter's start. Only
  // while the last group is open: the rows that follow would go on in it, in sight. Behind a
  // closed group they would land out of sight (a library of closed month groups would be read
  // whole), so the list offers them with a button instead.
  const complete = done || (source.kind === "all" && pastFilter(list, filterStart(filter)));
  const nearEnd = view.top + view.height >= height - 800;
  const lastOpen = items.length === 0 || items[items.length - 1].kind === "row";
  useEffect(() => {
    if (!complete && !loading && nearEnd && lastOpen) void rows.loadMore();
  }, [complete, loading, nearEnd, lastOpen, list]);

  // Enter in the search field: the first row shown once the results of what was typed are in.
  useEffect(() => {
    if (!p.openFirst) return;
    if (p.openFirst !== query) return p.onOpenedFirst?.();
    if (loading || source.kind !== "search" || source.query !== query) return;
    p.onOpenedFirst?.();
    const first = items.find((i) => i.kind === "row");
    if (first?.kind === "row") p.onPick(first.rec);
  }, [p.openFirst, query, loading, source, items]);

  const [line1, line2, offerAll] = emptyState(p.tab, p.search, list.length > 0, filter);
  return (
    <div class="home-view">
      <FilterBar filter={filter} setFilter={setFilter} />
      {live ? <RecordingNow live={live} onPick={p.onPick} /> : null}
      {p.tab === "favorites" ? <h3 class="favorites-heading">★ Favorites</h3> : null}
      <div class="list-scroller" ref={scroller} data-list="" data-complete={complete && !loading ? "true" : "false"}>
        {loading && list.length === 0 ? (
          <div class="placeholders"><div /><div /><div /></div>
        ) : (
          <VirtualRows
            items={items}
            height={height}
            view={view}
            scroller={scroller}
            toggleGroup={toggleGroup}
            onPick={p.onPick}
            onStar={(r) => void rows.toggleFavorite(r)}
            onMenu={(rec, x, y) => setMenu({ rec, x, y })}
          />
        )}
        {groups.length === 0 && !loading ? (
          <div class="empty-state">
            <p class="empty-title">{line1}</p>
            <p class="muted">{line2}</p>
            {offerAll ? <button class="btn" onClick={() => setFilter("all")}>Show all recordings</button> : null}
          </div>
        ) : null}
        {!complete && !loading && !lastOpen ? (
          <button class="btn load-more" onClick={() => void rows.loadMore()}>
            Show more
          </button>
        ) : null}
        {loading && list.length > 0 ? <span class="spinner" aria-label="Loading" /> : null}
      </div>
      {menu ? (
        <RowMenu
          menu={menu}
          onPick={p.onPick}
          onStar={(r) => void rows.toggleFavorite(r)}
          onDelete={(r) => void rows.remove(r)}
          onClose={() => setMenu(null)}
        />
      ) : null}
    </div>
  );
}
