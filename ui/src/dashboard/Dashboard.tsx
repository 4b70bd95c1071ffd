// The dashboard window: title bar, sidebar and the content panel (a list view or one recording),
// following the running recording and hosting the What's New, update and call-rating dialogs.
import { useEffect, useRef, useState } from "preact/hooks";
import { CallRatingDialog } from "../dialogs/CallRatingDialog";
import { isWhatsNewSeen, lastAppVersion, storeLastAppVersion, storeWhatsNewSeen } from "../dialogs/release-notes";
import { ReleaseNotesDialog } from "../dialogs/ReleaseNotesDialog";
import { ipc } from "../ipc/ipc";
import { appVersion, checkForShellUpdate, downloadAndInstallShellUpdate, relaunch, startDragging } from "../ipc/shell";
import { RecordingDetail } from "./detail/RecordingDetail";
import { HomeView } from "./HomeView";
import type { Tab } from "./list-logic";
import { placeholderRecording, type Recording } from "./recording";
import { Sidebar } from "./Sidebar";
import { showErrorToast, ToastHost } from "./toasts";
import { CalendarIcon, PanelLeftIcon, SearchIcon } from "../ui/icons";

async function currentId(): Promise<string | null> {
  return (await ipc().invoke("get_current_recording_id")) ?? null;
}

async function readRow(id: string): Promise<Recording | null> {
  return (await ipc().invoke("get_recording", { id })) ?? null;
}

export function DashboardPage() {
  return (
    <>
      <Dashboard />
      <ToastHost />
    </>
  );
}

export function Dashboard() {
  const [tab, setTab] = useState<Tab>("home");
  const [selected, setSelected] = useState<Recording | null>(null);
  const [live, setLive] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [narrow, setNarrow] = useState(() => window.innerWidth < 768);
  const [search, setSearch] = useState("");
  const [version, setVersion] = useState("");
  const [whatsNew, setWhatsNew] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [updateVersion, setUpdateVersion] = useState("");
  const [installing, setInstalling] = useState(false);
  const [ratingOpen, setRatingOpen] = useState(false);
  const [rated, setRated] = useState<Recording | null>(null);
  const selectedRef = useRef<Recording | null>(null);
  /** Recordings whose audio could not all be saved: their stop asks for no rating. */
  const saveFailed = useRef(new Set<string>());
  selectedRef.current = selected;

  const selectRunning = async () => {
    let id: string | null;
    try {
      id = await currentId();
    } catch {
      return false;
    }
    if (!id) return false;
    let row: Recording | null = null;
    try {
      row = await readRow(id);
    } catch {
      row = null;
    }
    setSelected(row ?? placeholderRecording(id));
    setLive(true);
    setTab("home");
    return true;
  };

  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    const later = (ms: number, f: () => void) => timers.push(setTimeout(f, ms));
    // Opening: the running recording, asked at once and up to three more times 500 ms apart.
    let tries = 0;
    const probe = async () => {
      tries++;
      if (!(await selectRunning()) && tries < 4) later(500, () => void probe());
    };
    void probe();
    void versionCheck(later, setVersion, setWhatsNew);
    const bus = ipc();
    const offs = [
      bus.listen("recording-started", () => later(100, () => void selectRunning())),
      bus.listen("session-stopped", () => {
        setLive(false);
        const sel = selectedRef.current;
        if (!sel) return;
        const rate = (r: Recording) => {
          if (saveFailed.current.has(r.id)) return;
          setRated(r);
          later(500, () => setRatingOpen(true));
        };
        readRow(sel.id).then(
          (row) => {
            if (!row) return;
            setSelected(row);
            rate(row);
          },
          () => rate(sel),
        );
      }),
      bus.listen("recording-save-failed", (payload) => {
        const p = (payload ?? {}) as { recordingId?: unknown; error?: unknown; savedSeconds?: unknown };
        if (typeof p.recordingId !== "string") return;
        saveFailed.current.add(p.recordingId);
        const kept = typeof p.savedSeconds === "number" ? ` Only the first ${Math.floor(p.savedSeconds)} s were kept.` : "";
        showErrorToast("Saving the recording failed", { description: `${String(p.error ?? "")}${kept}` });
      }),
      bus.listen("select-recording", (payload) => {
        const id = (payload as { id?: unknown } | null)?.id;
        if (typeof id !== "string" || !id) return;
        void (async () => {
          try {
            const row = await readRow(id);
            if (row) {
              setSelected(row);
              setTab("home");
              let running: string | null = null;
              try {
                running = await currentId();
              } catch {
                running = null;
              }
              setLive(running === id);
            } else {
              setSelected(placeholderRecording(id));
              setLive(true);
              setTab("home");
            }
          } catch (e) {
            console.error("[Dashboard] Failed to select recording:", e);
          }
        })();
      }),
      // The recording goes on without live transcription when its speech model cannot be loaded.
      bus.listen("speech-model-error", (payload) => {
        const error = (payload as { error?: unknown } | null)?.error;
        showErrorToast("Speech model damaged or unsupported: transcription is off for this recording", {
          description: typeof error === "string" ? error : undefined,
        });
      }),
      bus.listen("show-update-available", (payload) => {
        const v = (payload as { version?: unknown } | null)?.version;
        if (typeof v !== "string") return;
        setUpdateVersion(v);
        setUpdateOpen(true);
      }),
    ];
    const onResize = () => setNarrow(window.innerWidth < 768);
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "b") {
        e.preventDefault();
        toggleSidebar();
      }
    };
    window.addEventListener("resize", onResize);
    window.addEventListener("keydown", onKey);
    return () => {
      offs.forEach((f) => f());
      timers.forEach(clearTimeout);
      window.removeEventListener("resize", onResize);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  // Below 768 px the sidebar is a sheet over the content; the button and Ctrl+B open and close it.
  const toggleSidebar = () => {
    if (window.innerWidth < 768) setSheetOpen((o) => !o);
    else setSidebarOpen((o) => !o);
  };

  const changeTab = (t: Tab) => {
    setTab(t);
    setSelected(null);
    setLive(false);
    setSheetOpen(false);
  };

  const pick = async (r: Recording) => {
    setSelected(r);
    try {
      setLive((await currentId()) === r.id);
    } catch {
      setLive(false);
    }
  };

  const back = async () => {
    try {
      const running = await currentId();
      setSelected(null);
      if (!running) setLive(false);
    } catch {
      setSelected(null);
      setLive(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    try {
      const update = await checkForShellUpdate();
      if (!update) {
        setInstalling(false);
        return;
      }
      await downloadAndInstallShellUpdate(update);
      try {
        await relaunch();
      } catch {
        alert("Update downloaded! Please restart the app to apply the update.");
      }
    } catch (e) {
      console.error("[Dashboard] Failed to install update:", e);
      alert("Failed to install update. Please try again from Settings.");
      setInstalling(false);
    }
  };

  const drag = (e: MouseEvent) => {
    if (e.target === e.currentTarget && e.button === 0) startDragging().catch(() => {});
  };

  let content;
  if (selected) {
    content = <RecordingDetail recording={selected} live={live} onBack={() => void back()} onUpdate={setSelected} />;
  } else if (tab === "home" && search.trim()) {
    // A search typed on Home shows its results across the whole library.
    content = <HomeView tab="recordings" timeFilter="all" search={search} onPick={(r) => void pick(r)} />;
  } else if (tab === "home") {
    content = (
      <div class="coming-soon">
        <span class="icon-calendar"><CalendarIcon /></span>
        <h2>Coming Soon</h2>
        <p class="muted">
          Calendar integration is coming in a future update. You'll be able to see your upcoming meetings and start recordings
          directly from your calendar.
        </p>
      </div>
    );
  } else {
    content = <HomeView tab={tab} timeFilter="all" search={search} onPick={(r) => void pick(r)} />;
  }

  return (
    <main class="page page-dashboard" data-page="Dashboard">
      <ReleaseNotesDialog
        open={whatsNew}
        mode="post-update"
        version={version}
        onClose={() => {
          setWhatsNew(false);
          storeWhatsNewSeen(version);
        }}
      />
      <ReleaseNotesDialog
        open={updateOpen}
        mode="update-available"
        version={updateVersion}
        currentVersion={version}
        installing={installing}
        onInstall={() => void install()}
        onClose={() => setUpdateOpen(false)}
      />
      <CallRatingDialog open={ratingOpen} onClose={() => setRatingOpen(false)} recordingId={rated?.id} recordingTitle={rated?.title} />
      <header class="titlebar" onMouseDown={drag}>
        <div class="titlebar-traffic" onMouseDown={drag} />
        <button class={`titlebar-btn ${selected ? "" : "faded"}`} aria-label="Back" disabled={!selected} onClick={() => void back()}>
          ←
        </button>
        <button class="titlebar-btn" aria-label="Toggle sidebar" onClick={toggleSidebar}>
          <PanelLeftIcon />
        </button>
        {!selected ? (
          <div class="titlebar-search">
            <SearchIcon />
            <input
              type="search"
              placeholder="Search recordings..."
              value={search}
              onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
            />
          </div>
        ) : null}
      </header>
      <div class="dashboard-body">
        <Sidebar
          tab={tab}
          onTab={changeTab}
          onPick={(r) => void pick(r)}
          open={narrow ? sheetOpen : sidebarOpen}
          narrow={narrow}
          onCloseSheet={() => setSheetOpen(false)}
        />
        <section class="content-panel">{content}</section>
      </div>
    </main>
  );
}

async function versionCheck(
  later: (ms: number, f: () => void) => void,
  setVersion: (v: string) => void,
  setWhatsNew: (o: boolean) => void,
): Promise<void> {
  try {
    const v = await appVersion();
    setVersion(v);
    const last = lastAppVersion();
    if (last === null) {
      storeLastAppVersion(v);
      return;
    }
    if (last !== v && !isWhatsNewSeen(v)) {
      console.log(`[Dashboard] App updated from ${last} to ${v}`);
      later(500, () => setWhatsNew(true));
    }
    storeLastAppVersion(v);
  } catch (e) {
    console.error("[Dashboard] Failed to check app version:", e);
  }
}
