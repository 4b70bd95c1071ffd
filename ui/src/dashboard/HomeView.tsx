// The list view of the Recordings and Favorites tabs: filters, "Recording Now", groups by period,
// rows with their star and context menu.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";
import { emptyState, filterRecordings, groupRecordings, rangeFrom, type Tab, type TimeFilter } from "./list-logic";
import { elapsedSince, formatClock, placeholderRecording, type Recording } from "./recording";
import { RecordingRow } from "./RecordingRow";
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
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState<TimeFilter>(p.timeFilter);
  const [openGroups, setOpenGroups] = useState(() => new Set(["Today", "Yesterday", "This Week"]));
  const [menu, setMenu] = useState<{ rec: Recording; x: number; y: number } | null>(null);
  const [live, setLive] = useState<Recording | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const inFlight = useRef(false);
  const searchRef = useRef(p.search);
  searchRef.current = p.search;

  useEffect(() => setFilter(p.timeFilter), [p.timeFilter]);

  const rangeLoad = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setLoading(true);
    try {
      setList(await ipc().invoke<Recording[]>("list_recordings_by_date_range", { ...rangeFrom(new Date(), 720), limit: 200 }));
    } catch (e) {
      console.error("[HomeView] Failed to load recordings:", e);
    } finally {
      inFlight.current = false;
      setLoading(false);
    }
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
        later(200, () => void rangeLoad());
      }),
    ];
    return () => {
      offs.forEach((f) => f());
      timers.forEach(clearTimeout);
    };
  }, []);

  // The range when the search is empty (at first and whenever it is cleared), else the search
  // 300 ms after the last change.
  useEffect(() => {
    const q = p.search.trim();
    if (!q) {
      void rangeLoad();
      return;
    }
    const t = setTimeout(async () => {
      setLoading(true);
      try {
        const found = await ipc().invoke<Recording[]>("search_recordings", { query: q, limit: 100 });
        if (searchRef.current.trim() === q) setList(found);
      } catch (e) {
        console.error("[HomeView] Search failed:", e);
      } finally {
        setLoading(false);
      }
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [p.search]);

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
      console.error("Failed to toggle favorite:", e);
      return;
    }
    setList((l) => l.map((x) => (x.id === r.id ? { ...x, is_favorite: !x.is_favorite } : x)));
    ipc()
      .emit("favorite-changed", { id: r.id })
      .catch((e) => console.error("[HomeView] Failed to announce favourite:", e));
  };

  const remove = async (r: Recording) => {
    if (!confirm("Are you sure you want to delete this recording?")) return;
    try {
      await ipc().invoke("delete_recording", { id: r.id });
      setList((l) => l.filter((x) => x.id !== r.id));
    } catch (e) {
      console.error("Failed to delete recording:", e);
    }
  };

  const shown = useMemo(() => filterRecordings(list, p.tab, filter), [list, p.tab, filter]);
  const groups = useMemo(() => groupRecordings(shown), [shown]);
  const toggleGroup = (name: string) =>
    setOpenGroups((s) => {
      const n = new Set(s);
      if (n.has(name)) n.delete(name);
      else n.add(name);
      return n;
    });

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
      {loading && list.length === 0 ? (
        <div class="placeholders"><div /><div /><div /></div>
      ) : (
        groups.map((g) => (
          <section key={g.name} class="group" data-group={g.name}>
            <button class="group-header" onClick={() => toggleGroup(g.name)}>
              <span aria-hidden="true">{openGroups.has(g.name) ? "▾" : "▸"}</span> <span class="group-name">{g.name}</span>{" "}
              <span class="group-count">{g.items.length}</span>
            </button>
            {openGroups.has(g.name)
              ? g.items.map((r) => (
                  <RecordingRow
                    key={r.id}
                    rec={r}
                    onPick={() => p.onPick(r)}
                    onStar={() => void toggleFavorite(r)}
                    onMenu={(x, y) => setMenu({ rec: r, x, y })}
                  />
                ))
              : null}
          </section>
        ))
      )}
      {groups.length === 0 && !loading ? (
        <div class="empty-state">
          <p class="empty-title">{line1}</p>
          <p class="muted">{line2}</p>
          {offerAll ? <button class="btn" onClick={() => setFilter("all")}>Show all recordings</button> : null}
        </div>
      ) : null}
      {loading && list.length > 0 ? <span class="spinner" aria-label="Loading" /> : null}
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
