// The context menu of a Recent Recordings row: open, star or unstar, delete.
import type { Recording } from "../../dashboard/recording";

export interface RecentMenuProps {
  menu: { r: Recording; x: number; y: number };
  onOpen: (r: Recording) => void;
  onStar: (r: Recording) => void;
  onDelete: (r: Recording) => void;
}

export function RecentMenu({ menu, onOpen, onStar, onDelete }: RecentMenuProps) {
  return (
    <div class="context-menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }} onClick={(e) => e.stopPropagation()} role="menu">
      <button role="menuitem" onClick={() => onOpen(menu.r)}>
        Open Recording
      </button>
      <button role="menuitem" onClick={() => onStar(menu.r)}>
        {menu.r.is_favorite ? "Remove from Favorites" : "Add to Favorites"}
      </button>
      <hr />
      <button role="menuitem" onClick={() => onDelete(menu.r)}>
        Delete Recording
      </button>
    </div>
  );
}
