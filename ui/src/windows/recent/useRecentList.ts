// The Recent Recordings list: one calendar month a page (the next page when the marker at the end
// comes into view), read again when a recording starts or stops, the running recording's id, and
// starring and deleting.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../../analytics";
import type { Recording } from "../../dashboard/recording";
import { ipc } from "../../ipc/ipc";
import { monthRange } from "../recordings-logic";

const PAGE_LIMIT = 50;

export function useRecentList(setSelected: (r: Recording) => void, marker: { current: HTMLDivElement | null }) {
  const bus = ipc();
  const [list, setList] = useState<Recording[]>([]);
  const [offset, setOffset] = useState(0);
  const [more, setMore] = useState(true);
  const [loading, setLoading] = useState(false);
  const [liveId, setLiveId] = useState<string | null>(null);
  const loadingRef = useRef(false);

  const loadMonth = async (k: number, replace = false) => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    setLoading(true);
    try {
      const { start, end } = monthRange(k);
      const rows = await bus.invoke("list_recordings_by_date_range", { start, end, limit: PAGE_LIMIT });
      const got = Array.isArray(rows) ? rows : [];
      if (got.length === 0) setMore(false);
      setList((l) => {
        const base = replace ? [] : l;
        const have = new Set(base.map((r) => r.id));
        return [...base, ...got.filter((r) => !have.has(r.id))];
      });
    } catch (e) {
      console.error("Failed to load recordings:", e);
    } finally {
      loadingRef.current = false;
      setLoading(false);
    }
  };
  const reloadCurrent = () => {
    setOffset(0);
    setMore(true);
    void loadMonth(0, true);
  };
  useEffect(() => {
    void loadMonth(0);
    bus.invoke("get_current_recording_id").then(setLiveId, () => {});
    const refresh = (payload: unknown) => {
      const now = new Date();
      const start = new Date(now.getTime() - 720 * 3600 * 1000).toISOString();
      bus.invoke("list_recordings_by_date_range", { start, end: now.toISOString(), limit: 200 }).then(
        (rows) => {
          const got = Array.isArray(rows) ? rows : [];
          setList(got);
          setOffset(0);
          setMore(false);
          const hit = typeof payload === "string" ? got.find((r) => r.id === payload) : undefined;
          if (hit) setTimeout(() => setSelected(hit), 100);
        },
        (e) => console.warn("Failed to refresh recordings list after stop", e),
      );
    };
    const offs = [
      bus.listen("recording-started", (p) => {
        refresh(p);
        bus.invoke("get_current_recording_id").then(setLiveId, () => {});
      }),
      bus.listen("recording-stopped", (p) => {
        refresh(p);
        setLiveId(null);
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);

  useEffect(() => {
    const el = marker.current;
    if (!el || !more || loading) return;
    const obs = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting) && !loadingRef.current) {
          const next = offset + 1;
          setOffset(next);
          void loadMonth(next);
        }
      },
      { threshold: 0.1 },
    );
    obs.observe(el);
    return () => obs.disconnect();
  }, [loading, offset, more]);

  const toggleFavorite = async (r: Recording) => {
    try {
      await bus.invoke("toggle_favorite", { id: r.id });
      track("recording_favorited");
      setList([]);
      reloadCurrent();
    } catch (e) {
      console.error("Failed to toggle favorite:", e);
    }
  };
  const remove = async (r: Recording) => {
    if (!confirm("Are you sure you want to delete this recording?")) return;
    try {
      await bus.invoke("delete_recording", { id: r.id });
      setList((l) => l.filter((x) => x.id !== r.id));
      track("recording_deleted");
    } catch (e) {
      console.error("Failed to delete recording:", e);
    }
  };

  return { list, loading, liveId, toggleFavorite, remove };
}
