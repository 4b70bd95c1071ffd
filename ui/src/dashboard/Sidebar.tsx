// The dashboard's sidebar: the three tabs, up to five favourites, feedback and settings.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useFeedbackConfigured } from "../dialogs/feedback-config";
import { FeedbackDialog } from "../dialogs/FeedbackDialog";
import { ipc } from "../ipc/ipc";
import type { Tab } from "./list-logic";
import type { RecordingSummary } from "./recording";
import { MessageIcon, MicIcon } from "../ui/icons";
import { SettingsDialogHost } from "./settings-host";

/** The five favourites visited last, of every favourite however old. */
export async function loadFavorites(): Promise<RecordingSummary[]> {
  const list = await ipc().invoke("get_favorite_recordings", { summary: true });
  return (Array.isArray(list) ? list : []).filter((r) => r.is_favorite).slice(0, 5);
}

export interface SidebarProps {
  tab: Tab;
  onTab: (t: Tab) => void;
  onPick: (r: RecordingSummary) => void;
  open: boolean;
  narrow: boolean;
  onCloseSheet: () => void;
  /** The recording shown, whose title a favourite follows when it is renamed there. */
  shown?: { id: string; title: string } | null;
}

const TABS: { tab: Tab; label: string; icon: ComponentChildren }[] = [
  { tab: "home", label: "Home", icon: "⌂" },
  { tab: "recordings", label: "Recordings", icon: <MicIcon /> },
  { tab: "favorites", label: "Favorites", icon: "★" },
];

export function Sidebar(p: SidebarProps) {
  const [favorites, setFavorites] = useState<RecordingSummary[]>([]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState("general");
  const [checkUpdates, setCheckUpdates] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const canSendFeedback = useFeedbackConfigured();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const reload = () =>
      loadFavorites()
        .then(setFavorites)
        .catch((e) => console.error("Failed to load favorites:", e));
    void reload();
    const bus = ipc();
    const offs = [
      bus.listen("session-stopped", () => {
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(reload, 200);
      }),
      bus.listen("favorite-changed", () => void reload()),
      bus.listen("open-settings-modal", (payload) => {
        const o = (payload ?? {}) as { tab?: unknown; checkUpdates?: unknown };
        setSettingsTab(typeof o.tab === "string" && o.tab ? o.tab : "general");
        setCheckUpdates(o.checkUpdates === true);
        setSettingsOpen(true);
      }),
    ];
    return () => {
      offs.forEach((f) => f());
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  // A favourite renamed in the detail view: its entry takes the stored title.
  const shownId = p.shown?.id;
  const shownTitle = p.shown?.title;
  useEffect(() => {
    if (!shownId || !favorites.some((f) => f.id === shownId && f.title !== shownTitle)) return;
    loadFavorites()
      .then(setFavorites)
      .catch((e) => console.error("Failed to load favorites:", e));
  }, [shownId, shownTitle]);

  const cls = p.narrow ? `sidebar sidebar-sheet ${p.open ? "open" : ""}` : `sidebar ${p.open ? "" : "closed"}`;
  return (
    <>
      {p.narrow && p.open ? <div class="sheet-backdrop" onClick={p.onCloseSheet} /> : null}
      <nav class={cls} aria-label="Sidebar">
        {TABS.map((t) => (
          <div key={t.tab}>
            <button class={`sidebar-entry ${p.tab === t.tab ? "active" : ""}`} data-tab={t.tab} onClick={() => p.onTab(t.tab)}>
              <span aria-hidden="true">{t.icon}</span> {t.label}
            </button>
            {t.tab === "favorites" && favorites.length ? (
              <ul class="sidebar-favorites">
                {favorites.map((r) => (
                  <li key={r.id}>
                    <button class="sidebar-favorite" data-id={r.id} onClick={() => p.onPick(r)}>
                      <span class="dot" />
                      <span class="fav-title" dir="auto">{r.title || "Untitled"}</span>
                    </button>
                  </li>
                ))}
              </ul>
            ) : null}
          </div>
        ))}
        <div class="sidebar-bottom">
          {canSendFeedback ? (
            <button class="sidebar-entry" onClick={() => setFeedbackOpen(true)}>
              <MessageIcon /> Send Feedback
            </button>
          ) : null}
          <button class="sidebar-entry" onClick={() => setSettingsOpen(true)}>
            <span aria-hidden="true">⚙</span> Settings
          </button>
        </div>
      </nav>
      <FeedbackDialog open={feedbackOpen} onClose={() => setFeedbackOpen(false)} />
      <SettingsDialogHost
        open={settingsOpen}
        tab={settingsTab}
        checkUpdates={checkUpdates}
        onClose={() => {
          setSettingsOpen(false);
          setCheckUpdates(false);
        }}
        onAutoCheckDone={() => setCheckUpdates(false)}
      />
    </>
  );
}
