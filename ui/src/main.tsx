// Script load in every window: theme, usage analytics (not awaited), then the page root.
import { render } from "preact";
import { analytics, track } from "./analytics";
import { analyticsHost, analyticsKey } from "./build-config";
import { setIpc } from "./ipc/ipc";
import { appVersion } from "./ipc/shell";
import { createPageIpc } from "./ipc/transports";
import { Root } from "./root";
import { applyTheme } from "./theme";
import { keepFocusAcrossViews } from "./ui/focus-keeper";
import "./style.css";

const bus = createPageIpc();
setIpc(bus);

applyTheme();
keepFocusAcrossViews();

analytics.setQueueKey(`ostrel_analytics_queue:${bus.label}`);
appVersion()
  .then((version) => {
    analytics.initialise(analyticsKey, analyticsHost, "desktop", version);
    track("app_session_started", { app_version: version });
  })
  .catch((e) => console.error("[Analytics] Failed to read the application version:", e));

const root = document.getElementById("root");
if (root) render(<Root label={bus.label} onMounted={() => bus.ready()} />, root);
