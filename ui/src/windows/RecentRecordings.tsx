// The Recent Recordings window: recordings paged by calendar month on the left, one recording's
// player, transcript and notes on the right.
import { useEffect, useRef, useState } from "preact/hooks";
import { track } from "../analytics";
import { groupRecordings } from "../dashboard/list-logic";
import type { Recording } from "../dashboard/recording";
import { ipc } from "../ipc/ipc";
import "../ui/views.css";
import { clock, monthRange, timeAgo } from "./recordings-logic";
import { RecordingPlayer } from "./RecordingPlayer";

const PAGE_LIMIT = 50;
const FIXED_EXPANDED = ["Today", "Yesterday", "This Week"];

// Only the recording being recorded is live: a row whose end was never written (the program
// stopped mid-recording) is an ordinary recording.
const isLive = (r: Recording, liveId: string | null) => r.id === liveId;

export function RecentRecordings() {
  const bus = ipc();
  const [list, setList] = useState<Recording[]>([]);
  const [offset, setOffset] = useState(0);
  const [more, setMore] = useState(true);
  const [loading, setLoading] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<Recording | null>(null);
  const [menu, setMenu] = useState<{ r: Recording; x: number; y: number } | null>(null);
  const [liveId, setLiveId] = useState<string | null>(null);
  const loadingRef = useRef(false);
  const marker = useRef<HTMLDivElement>(null);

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
    const close = () => setMenu(null);
    window.addEventListener("click", close);
    return () => {
      offs.forEach((f) => f());
      window.removeEventListener("click", close);
    };
  }, []);
  const groups = groupRecordings(list);
  useEffect(() => setExpanded(new Set(groups.map((g) => g.name).filter((n) => FIXED_EXPANDED.includes(n)))), [list]);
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
    setMenu(null);
    if (!confirm("Are you sure you want to delete this recording?")) return;
    try {
      await bus.invoke("delete_recording", { id: r.id });
      setList((l) => l.filter((x) => x.id !== r.id));
      track("recording_deleted");
    } catch (e) {
      console.error("Failed to delete recording:", e);
    }
  };
  return (
    <main class="page page-recordings recordings-page" data-page="RecentRecordings">
      <aside class="recordings-list">
        <h2>Recent Recordings</h2>
        {groups.map((g) => (
          <section data-group={g.name}>
            <button
              class="group-header"
              onClick={() =>
                setExpanded((s) => {
                  const n = new Set(s);
                  if (n.has(g.name)) n.delete(g.name);
                  else n.add(g.name);
                  return n;
                })
              }
            >
              {expanded.has(g.name) ? "▾" : "▸"} {g.name} <span class="muted">{g.items.length}</span>
            </button>
            {expanded.has(g.name) &&
              g.items.map((r) => {
                const live = isLive(r, liveId);
                return (
                  <div
                    class={"rec-row" + (selected?.id === r.id ? " selected" : "")}
                    data-id={r.id}
                    onClick={() => setSelected(r)}
                    onContextMenu={(e) => {
                      e.preventDefault();
                      setMenu({ r, x: e.clientX, y: e.clientY });
                    }}
                  >
                    {live ? (
                      <>
                        <span>📻</span> <span class="badge live">LIVE</span> Recording in progress...
                      </>
                    ) : (
                      <>
                        <span>🎙</span>
                        <div class="rec-text">
                          <div>
                            {r.is_favorite && "★ "}
                            {r.title}
                          </div>
                          <div class="muted rec-meta">
                            🕒 {timeAgo(new Date(r.created_at))}
                            {r.duration ? ` • ${clock(r.duration)}` : ""}
                            {r.notes ? " • 📄" : ""}
                          </div>
                        </div>
                        <button
                          class="star-btn"
                          aria-label={r.is_favorite ? "Remove from Favorites" : "Add to Favorites"}
                          onClick={(e) => {
                            e.stopPropagation();
                            void toggleFavorite(r);
                          }}
                        >
                          {r.is_favorite ? "★" : "☆"}
                        </button>
                      </>
                    )}
                  </div>
                );
              })}
          </section>
        ))}
        {loading && (
          <p class="muted">
            <span class="spinner" /> Loading recordings...
          </p>
        )}
        <div ref={marker} class="page-marker" data-marker="" />
      </aside>
      <section class="recordings-player">
        {selected ? (
          <RecordingPlayer key={selected.id} recording={selected} onClose={() => setSelected(null)} />
        ) : (
          <div class="empty-player">
            <h3>No recording selected</h3>
            <p class="muted">Select a recording from the list to view details</p>
          </div>
        )}
      </section>
      {menu && (
        <div class="context-menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }} onClick={(e) => e.stopPropagation()} role="menu">
          <button role="menuitem" onClick={() => setSelected(menu.r)}>
            Open Recording
          </button>
          <button role="menuitem" onClick={() => void toggleFavorite(menu.r)}>
            {menu.r.is_favorite ? "Remove from Favorites" : "Add to Favorites"}
          </button>
          <hr />
          <button role="menuitem" onClick={() => void remove(menu.r)}>
            Delete Recording
          </button>
        </div>
      )}
    </main>
  );
}
