// The context menu of a Recent Recordings row: open, star or unstar, delete.
import type { Recording } from "../../dashboard/recording";
import { ContextMenu } from "../../ui/menus";

export interface RecentMenuProps {
  menu: { r: Recording; x: number; y: number };
  onOpen: (r: Recording) => void;
  onStar: (r: Recording) => void;
  onDelete: (r: Recording) => void;
  onClose: () => void;
}

export function RecentMenu({ menu, onOpen, onStar, onDelete, onClose }: RecentMenuProps) {
  return (
    <ContextMenu x={menu.x} y={menu.y} onClose={onClose} holdClicks>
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
    </ContextMenu>
  );
}
