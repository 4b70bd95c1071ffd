// The Recent Recordings window: recordings paged by calendar month on the left, one recording's
// player, transcript and notes on the right. The list is the hook recent/useRecentList, its row
// and menu views there.
import { useEffect, useRef, useState } from "preact/hooks";
import { groupRecordings } from "../dashboard/list-logic";
import type { Recording } from "../dashboard/recording";
import "../ui/views.css";
import { RecentMenu } from "./recent/RecentMenu";
import { RecentRow } from "./recent/RecentRow";
import { useRecentList } from "./recent/useRecentList";
import { RecordingPlayer } from "./RecordingPlayer";
import { listStep, stepIndex } from "../ui/menus";

const FIXED_EXPANDED = ["Today", "Yesterday", "This Week"];

// Only the recording being recorded is live: a row whose end was never written (the program
// stopped mid-recording) is an ordinary recording.
const isLive = (r: Recording, liveId: string | null) => r.id === liveId;

export function RecentRecordings() {
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<Recording | null>(null);
  const [menu, setMenu] = useState<{ r: Recording; x: number; y: number } | null>(null);
  const marker = useRef<HTMLDivElement>(null);
  const { list, loading, liveId, toggleFavorite, remove } = useRecentList(setSelected, marker);

  useEffect(() => {
    const close = () => setMenu(null);
    window.addEventListener("click", close);
    return () => window.removeEventListener("click", close);
  }, []);
  const groups = groupRecordings(list);
  // The arrow keys, Home and End move between the rows' buttons.
  const onListKey = (e: KeyboardEvent) => {
    const step = listStep(e);
    const at = (e.target as Element).closest?.(".rec-row");
    if (step === null || !at) return;
    e.preventDefault();
    const rows = Array.from((e.currentTarget as Element).querySelectorAll<HTMLElement>(".rec-row .rec-open"));
    const from = rows.findIndex((b) => at.contains(b));
    rows[stepIndex(from, rows.length, step)]?.focus();
  };
  useEffect(() => setExpanded(new Set(groups.map((g) => g.name).filter((n) => FIXED_EXPANDED.includes(n)))), [list]);

  return (
    <main class="page page-recordings recordings-page" data-page="RecentRecordings">
      <aside class="recordings-list" onKeyDown={onListKey}>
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
              <span aria-hidden="true">{expanded.has(g.name) ? "▾" : "▸"}</span> {g.name} <span class="muted">{g.items.length}</span>
            </button>
            {expanded.has(g.name) &&
              g.items.map((r) => (
                <RecentRow
                  r={r}
                  live={isLive(r, liveId)}
                  selected={selected?.id === r.id}
                  onSelect={() => setSelected(r)}
                  onMenu={(x, y) => setMenu({ r, x, y })}
                  onStar={() => void toggleFavorite(r)}
                />
              ))}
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
        <RecentMenu
          menu={menu}
          onOpen={setSelected}
          onStar={(r) => void toggleFavorite(r)}
          onClose={() => setMenu(null)}
          onDelete={(r) => {
            setMenu(null);
            void remove(r);
          }}
        />
      )}
    </main>
  );
}
