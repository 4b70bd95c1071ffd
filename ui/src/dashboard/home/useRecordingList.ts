// The rows of a list view, read a page at a time from its source (the tab's list, or a search 300 ms
// after the last change): a generation outdates answers for an earlier source or a reload. Starring
// and deleting change the rows held.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../../ipc/ipc";
import type { Tab } from "../list-logic";
import { loadNext, tabSource, takeFirstPage, type Invoke, type ListSource } from "../list-source";
import type { RecordingSummary } from "../recording";
import { showFailure } from "../toasts";

export const SEARCH_DEBOUNCE_MS = 300;
const NO_ROWS: RecordingSummary[] = [];
export const invokeList: Invoke = (cmd, args) => ipc().invoke(cmd, args);

export function useRecordingList(tab: Tab, query: string, scroller: { current: HTMLDivElement | null }) {
  const [list, setList] = useState<RecordingSummary[]>([]);
  const [done, setDone] = useState(false);
  // Without a search the tab's list starts loading before the first frame, so that frame already
  // shows it loading.
  const [loading, setLoading] = useState(!query);
  // The list being filled: its source, what it holds and a generation that outdates answers for
  // an earlier source or a reload. Nothing loads before the first reload below picks the source
  // (a search waits for its delay).
  const state = useRef({ gen: 0, busy: false, source: tabSource(tab), rows: [] as RecordingSummary[], done: true });
  const [source, setSource] = useState<ListSource>(state.current.source);

  /** Loads the next page of the current source (nothing while one is in flight or all is there). */
  const loadMore = async () => {
    const st = state.current;
    if (st.busy || st.done) return;
    st.busy = true;
    const gen = st.gen;
    setLoading(true);
    try {
      const ahead = st.rows.length === 0 ? takeFirstPage(st.source) : null;
      const next = await (ahead ?? loadNext(invokeList, st.source, st.rows));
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
    // Asked first: the scroll below lays the view out, which need not delay the request.
    void loadMore();
    scroller.current?.scrollTo({ top: 0 });
  };

  // The tab's list at once when the search is empty (at first and whenever it is cleared), else
  // the search 300 ms after the last change. Asked before the first frame is drawn, so that frame
  // shows the placeholders rather than an empty list.
  useLayoutEffect(() => {
    if (!query) {
      reload(tabSource(tab));
      return;
    }
    const t = setTimeout(() => reload({ kind: "search", query }), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [query, tab]);

  const toggleFavorite = async (r: RecordingSummary) => {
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

  const remove = async (r: RecordingSummary) => {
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

  /** Reads the current source again from its first page. */
  const reloadSame = () => reload(state.current.source);

  // Another tab's rows, held until the layout effect's reload starts this tab's list before the
  // frame is drawn: the render in between shows the list loading, not rows the reload drops.
  const stale = !query && state.current.source.kind !== tabSource(tab).kind;
  if (stale) return { list: NO_ROWS, done: false, loading: true, source: tabSource(tab), loadMore, reloadSame, toggleFavorite, remove };
  return { list, done, loading, source, loadMore, reloadSame, toggleFavorite, remove };
}

export type RecordingList = ReturnType<typeof useRecordingList>;
