// The list view of the Recordings and Favorites tabs: filters, "Recording Now", groups by period,
// rows with their star and context menu.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { emptyState, filterRecordings, filterStart, groupRecordings, type Tab, type TimeFilter } from "./list-logic";
import { layout, loadNext, pastFilter, visibleItems, type ListSource } from "./list-source";
import { elapsedSince, formatClock, placeholderRecording, type Recording } from "./recording";
import { RecordingRow } from "./RecordingRow";
import { showFailure } from "./toasts";
import { MicIcon, TrashIcon } from "../ui/icons";

export const SEARCH_DEBOUNCE_MS = 300;

export interface HomeViewProps {
  tab: Tab;
  timeFilter: TimeFilter;
  search: string;
  onPick: (r: Recording) => void;
}

async function runningRecording(): Promise<Recording | null> {
  const id = await ipc().invoke<string | null>("get_current_recording_id");
  if (!id) return null;
  try {
    return (await ipc().invoke<Recording | null>("get_recording", { id })) ?? placeholderRecording(id);
  } catch {
    return placeholderRecording(id);
  }
}

export function HomeView(p: HomeViewProps) {
  const [list, setList] = useState<Recording[]>([]);
  const [done, setDone] = useState(false);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState<TimeFilter>(p.timeFilter);
  const [openGroups, setOpenGroups] = useState(() => new Set(["Today", "Yesterday", "This Week"]));
  const [menu, setMenu] = useState<{ rec: Recording; x: number; y: number } | null>(null);
  const [live, setLive] = useState<Recording | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  const scroller = useRef<HTMLDivElement>(null);
  const query = p.search.trim();
  const tabSource = (): ListSource => (p.tab === "favorites" ? { kind: "favorites" } : { kind: "all" });
  // The list being filled: its source, what it holds and a generation that outdates answers for
  // an earlier source or a reload. Nothing loads before the first reload below picks the source
  // (a search waits for its delay).
  const state = useRef({ gen: 0, busy: false, source: tabSource(), rows: [] as Recording[], done: true });
  const [source, setSource] = useState<ListSource>(state.current.source);

  useEffect(() => setFilter(p.timeFilter), [p.timeFilter]);
  // Another filter shows its list from the top.
  useEffect(() => scroller.current?.scrollTo({ top: 0 }), [filter]);

  /** Loads the next page of the current source (nothing while one is in flight or all is there). */
  const loadMore = async () => {
    const st = state.current;
    if (st.busy || st.done) return;
    st.busy = true;
    const gen = st.gen;
    setLoading(true);
    try {
      const next = await loadNext((cmd, args) => ipc().invoke(cmd, args), st.source, st.rows);
      if (gen !== st.gen) return;
      st.rows = next.rows;
      st.done = next.done;
      setList(next.rows);
      setDone(next.done);
    } catch (e) {
      console.error("[HomeView] Failed to load recordings:", e);
      if (gen === st.gen) {
        // Stop asking until the list is reloaded; the rows loaded so far stay.
        st.done = true;
        setDone(true);
      }
    } finally {
      if (gen === st.gen) {
        st.busy = false;
        setLoading(false);
      }
    }
  };

  /** Starts the list again from its first page (a new source, or a recording that ended). */
  const reload = (src: ListSource) => {
    const st = state.current;
    st.gen++;
    st.busy = false;
    st.source = src;
    st.rows = [];
    st.done = false;
    setList([]);
    setDone(false);
    setSource(src);
    scroller.current?.scrollTo({ top: 0 });
    void loadMore();
  };

  const refreshLive = () =>
    runningRecording()
      .then(setLive)
      .catch(() => setLive(null));

  useEffect(() => {
    void refreshLive();
    const timers: ReturnType<typeof setTimeout>[] = [];
    const later = (ms: number, f: () => void) => timers.push(setTimeout(f, ms));
    const bus = ipc();
    const offs = [
      bus.listen("recording-started", () => later(100, () => void refreshLive())),
      bus.listen("session-stopped", () => {
        setLive(null);
        later(200, () => reload(state.current.source));
      }),
    ];
    return () => {
      offs.forEach((f) => f());
      timers.forEach(clearTimeout);
    };
  }, []);

  // The tab's list at once when the search is empty (at first and whenever it is cleared), else
  // the search 300 ms after the last change. Asked before the first frame is drawn, so that frame
  // shows the placeholders rather than an empty list.
  useLayoutEffect(() => {
    if (!query) {
      reload(tabSource());
      return;
    }
    const t = setTimeout(() => reload({ kind: "search", query }), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [query, p.tab]);

  // The part of the list in view follows scrolling and the size of the window; measured before the
  // first frame, so the rows drawn first fill the view.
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

  useEffect(() => {
    if (!live) return;
    const tick = () => setElapsed(elapsedSince(live.created_at));
    tick();
    const t = setInterval(tick, 1000);
    return () => clearInterval(t);
  }, [live]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener("click", close);
    return () => window.removeEventListener("click", close);
  }, [menu]);

  const toggleFavorite = async (r: Recording) => {
    try {
      await ipc().invoke("toggle_favorite", { id: r.id });
    } catch (e) {
      showFailure("Failed to toggle favorite:", e);
      return;
    }
    state.current.rows = state.current.rows.map((x) => (x.id === r.id ? { ...x, is_favorite: !x.is_favorite } : x));
    setList(state.current.rows);
    ipc()
      .emit("favorite-changed", { id: r.id })
      .catch((e) => console.error("[HomeView] Failed to announce favourite:", e));
  };

  const remove = async (r: Recording) => {
    if (!confirm("Are you sure you want to delete this recording?")) return;
    try {
      await ipc().invoke("delete_recording", { id: r.id });
      state.current.rows = state.current.rows.filter((x) => x.id !== r.id);
      setList(state.current.rows);
    } catch (e) {
      // The native side keeps the row when it cannot move the folder away: so does the list.
      showFailure("Failed to delete recording:", e);
    }
  };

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
  // or, for a time filter over the whole library, its rows reach past the filter's start.
  const complete = done || (source.kind === "all" && pastFilter(list, filterStart(filter)));
  const nearEnd = view.top + view.height >= height - 800;
  useEffect(() => {
    if (!complete && !loading && nearEnd) void loadMore();
  }, [complete, loading, nearEnd, list]);

  const FILTERS: [TimeFilter, string][] = [["all", "All"], ["today", "Today"], ["week", "This Week"], ["month", "This Month"]];
  const [line1, line2, offerAll] = emptyState(p.tab, p.search, list.length > 0, filter);
  return (
    <div class="home-view">
      <div class="filter-bar" role="group" aria-label="Time filter">
        {FILTERS.map(([f, label]) => (
          <button key={f} class={`filter ${filter === f ? "active" : ""}`} data-filter={f} onClick={() => setFilter(f)}>
            {label}
          </button>
        ))}
      </div>
      {live ? (
        <section class="recording-now">
          <h3><span class="pulse-dot" /> Recording Now</h3>
          <button class="row row-live" data-id={live.id} onClick={() => p.onPick(live)}>
            <span class="mic-tile"><MicIcon /></span>
            <span class="row-title">{live.title}</span>
            <span class="muted">{formatClock(elapsed)} elapsed</span>
            <span class="live-bars"><i /><i /><i /></span>
            <span class="live-label">Live</span>
          </button>
        </section>
      ) : null}
      {p.tab === "favorites" ? <h3 class="favorites-heading">★ Favorites</h3> : null}
      <div class="list-scroller" ref={scroller} data-list="" data-complete={complete && !loading ? "true" : "false"}>
        {loading && list.length === 0 ? (
          <div class="placeholders"><div /><div /><div /></div>
        ) : (
          <div class="vlist" style={{ height: `${height}px` }}>
            {visibleItems(items, view.top, view.height).map((it) =>
              it.kind === "header" ? (
                <section key={`g:${it.group.name}`} class="group" data-group={it.group.name} style={{ top: `${it.top}px` }}>
                  <button class="group-header" onClick={() => toggleGroup(it.group.name)}>
                    <span aria-hidden="true">{it.open ? "▾" : "▸"}</span> <span class="group-name">{it.group.name}</span>{" "}
                    <span class="group-count">{it.group.items.length}</span>
                  </button>
                </section>
              ) : (
                <div key={it.rec.id} class="vlist-row" style={{ top: `${it.top}px` }}>
                  <RecordingRow
                    rec={it.rec}
                    group={it.group}
                    onPick={() => p.onPick(it.rec)}
                    onStar={() => void toggleFavorite(it.rec)}
                    onMenu={(x, y) => setMenu({ rec: it.rec, x, y })}
                  />
                </div>
              ),
            )}
          </div>
        )}
        {groups.length === 0 && !loading ? (
          <div class="empty-state">
            <p class="empty-title">{line1}</p>
            <p class="muted">{line2}</p>
            {offerAll ? <button class="btn" onClick={() => setFilter("all")}>Show all recordings</button> : null}
          </div>
        ) : null}
        {loading && list.length > 0 ? <span class="spinner" aria-label="Loading" /> : null}
      </div>
      {menu ? (
        <div class="context-menu" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
          <button role="menuitem" onClick={() => p.onPick(menu.rec)}>▶ Open Recording</button>
          <button role="menuitem" onClick={() => void toggleFavorite(menu.rec)}>
            {menu.rec.is_favorite ? "☆ Remove from Favorites" : "★ Add to Favorites"}
          </button>
          <hr />
          <button role="menuitem" class="destructive" onClick={() => void remove(menu.rec)}><TrashIcon /> Delete Recording</button>
        </div>
      ) : null}
    </div>
  );
}
