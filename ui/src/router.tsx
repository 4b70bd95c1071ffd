import { useEffect } from "preact/hooks";
import { ipc } from "./ipc/ipc";
import { PAGES } from "./pages";
import { applyTheme, themeOfPayload } from "./theme";

let cursorRuleAdded = false;

export function WindowRouter() {
  const label = ipc().label;
  useEffect(() => {
    console.log("[WindowRouter] Window label:", label);
    if (!cursorRuleAdded) {
      cursorRuleAdded = true;
      const style = document.createElement("style");
      style.textContent = "* { cursor: auto !important; }";
      document.head.appendChild(style);
    }
    applyTheme();
    return ipc().listen("theme-changed", (p) => applyTheme(themeOfPayload(p)));
  }, [label]);
  const Page = Object.prototype.hasOwnProperty.call(PAGES, label) ? PAGES[label] : null;
  if (label === "notes") console.log("[WindowRouter] Rendering RecordingView for notes window");
  return Page ? <Page /> : null;
}
