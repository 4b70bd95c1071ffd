// The dashboard's title bar: dragging the window, back, the sidebar toggle, the search field and,
// while nothing records, a start button (the window the keyboard reaches first: the recorder bar
// is left out of window switching).
import { startDragging } from "../ipc/shell";
import { useRecordingStatus } from "../recording/context";
import { MicIcon, PanelLeftIcon, SearchIcon } from "../ui/icons";

export interface TitleBarProps {
  canGoBack: boolean;
  onBack: () => void;
  onToggleSidebar: () => void;
  search: string;
  onSearch: (s: string) => void;
  /** Enter in the search field. */
  onSearchEnter: () => void;
}

/** Down from the search field: the first result shown, if any. */
function focusFirstResult(): boolean {
  const first = document.querySelector<HTMLElement>(".content-panel .list-scroller .row-open");
  first?.focus();
  return !!first;
}

export function TitleBar({ canGoBack, onBack, onToggleSidebar, search, onSearch, onSearchEnter }: TitleBarProps) {
  const rs = useRecordingStatus();
  const start = () => void rs.start().catch(() => {}); // start alerts its own failure
  const drag = (e: MouseEvent) => {
    if (e.target === e.currentTarget && e.button === 0) startDragging();
  };
  return (
    <header class="titlebar" onMouseDown={drag}>
      <div class="titlebar-traffic" onMouseDown={drag} />
      <button class={`titlebar-btn ${canGoBack ? "" : "faded"}`} aria-label="Back" disabled={!canGoBack} onClick={onBack}>
        ←
      </button>
      <button class="titlebar-btn" aria-label="Toggle sidebar" onClick={onToggleSidebar}>
        <PanelLeftIcon />
      </button>
      {!canGoBack ? (
        <div class="titlebar-search">
          <SearchIcon />
          <input
            type="search"
            aria-label="Search recordings"
            dir="auto"
            placeholder="Search recordings..."
            value={search}
            onInput={(e) => onSearch((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" && !e.altKey && focusFirstResult()) e.preventDefault();
              else if (e.key === "Enter") onSearchEnter();
            }}
          />
        </div>
      ) : null}
      {rs.status === "idle" ? (
        <button class="titlebar-btn titlebar-start" disabled={rs.busy} onClick={start}>
          <MicIcon /> Start Recording
        </button>
      ) : null}
    </header>
  );
}
