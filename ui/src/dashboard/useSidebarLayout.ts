// The dashboard's sidebar: beside the content, or below 768 px a sheet over it; the button and
// Ctrl+B open and close it.
import { useEffect, useState } from "preact/hooks";

export function useSidebarLayout() {
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [narrow, setNarrow] = useState(() => window.innerWidth < 768);

  useEffect(() => {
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
      window.removeEventListener("resize", onResize);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  const toggleSidebar = () => {
    if (window.innerWidth < 768) setSheetOpen((o) => !o);
    else setSidebarOpen((o) => !o);
  };

  return { open: narrow ? sheetOpen : sidebarOpen, narrow, toggleSidebar, closeSheet: () => setSheetOpen(false) };
}
