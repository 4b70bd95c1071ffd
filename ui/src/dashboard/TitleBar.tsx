// The dashboard's title bar: dragging the window, back, the sidebar toggle and the search field.
import { startDragging } from "../ipc/shell";
import { PanelLeftIcon, SearchIcon } from "../ui/icons";

export interface TitleBarProps {
  canGoBack: boolean;
  onBack: () => void;
  onToggleSidebar: () => void;
  search: string;
  onSearch: (s: string) => void;
}

export function TitleBar({ canGoBack, onBack, onToggleSidebar, search, onSearch }: TitleBarProps) {
  const drag = (e: MouseEvent) => {
    if (e.target === e.currentTarget && e.button === 0) startDragging().catch(() => {});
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
            placeholder="Search recordings..."
            value={search}
            onInput={(e) => onSearch((e.target as HTMLInputElement).value)}
          />
        </div>
      ) : null}
    </header>
  );
}
