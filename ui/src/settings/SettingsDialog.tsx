// The settings dialog of the dashboard: six tabs in a left column; a tab's content is built when
// it is selected and discarded when another is, so every visit reloads its values.
import { useEffect, useRef, useState } from "preact/hooks";
import type { SettingsDialogProps } from "../dashboard/settings-host";
import { useFeedbackConfigured } from "../dialogs/feedback-config";
import { FeedbackDialog } from "../dialogs/FeedbackDialog";
import { useDialogFocus } from "../ui/menus";
import "../ui/views.css";
import { AboutTab } from "./AboutTab";
import { AccountTab } from "./AccountTab";
import { AiTab } from "./AiTab";
import { AppearanceTab, CalendarTab } from "./AppearanceTab";
import { GeneralTab } from "./GeneralTab";

export const TABS = [
  { id: "general", label: "General", icon: "⚙" },
  { id: "calendar", label: "Calendar", icon: "📅" },
  { id: "account", label: "Account", icon: "👤" },
  { id: "ai", label: "AI & Models", icon: "✦" },
  { id: "appearance", label: "Appearance", icon: "🎨" },
  { id: "about", label: "About", icon: "ℹ" },
] as const;

export const knownTab = (t: string | null | undefined) => (TABS.some((x) => x.id === t) ? (t as string) : "general");

export function SettingsDialog(p: SettingsDialogProps) {
  // Every opening names its tab: the dialog is built afresh for it, so its first frame already
  // shows that tab and the focus lands on that tab's button.
  return p.open ? <OpenSettingsDialog {...p} /> : null;
}

function OpenSettingsDialog(p: SettingsDialogProps) {
  const [tab, setTab] = useState(knownTab(p.tab));
  const [feedback, setFeedback] = useState(false);
  const canSendFeedback = useFeedbackConfigured();
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(p.open, box, ".settings-tab-btn.selected");
  const asked = useRef(p.tab);
  useEffect(() => {
    // Asked again for a tab while open ("open-settings-modal").
    if (asked.current !== p.tab) setTab(knownTab(p.tab));
    asked.current = p.tab;
  }, [p.tab]);
  // Escape closes the dialog, or the feedback dialog over it first; a control that takes the key
  // for itself (an open list) keeps it.
  useEffect(() => {
    if (!p.open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (feedback) setFeedback(false);
      else p.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [p.open, feedback, p.onClose]);
  return (
    <div class="settings-overlay" onClick={(e) => e.target === e.currentTarget && p.onClose()}>
      <div class="settings-dialog" role="dialog" aria-modal="true" aria-label="Settings" ref={box}>
        <button class="settings-close" aria-label="Close" onClick={() => p.onClose()}>
          ×
        </button>
        <nav class="settings-nav">
          <h2>Settings</h2>
          {TABS.map((t) => (
            <button class={"settings-tab-btn" + (tab === t.id ? " selected" : "")} data-tab-button={t.id} aria-pressed={tab === t.id} onClick={() => setTab(t.id)}>
              <span aria-hidden="true">{t.icon}</span> {t.label}
            </button>
          ))}
          {canSendFeedback ? (
            <div class="settings-nav-foot">
              <button class="btn" onClick={() => setFeedback(true)}>
                Send Feedback
              </button>
            </div>
          ) : null}
        </nav>
        <div class="settings-content">
          <div class="settings-column" key={tab}>
            {tab === "general" && <GeneralTab />}
            {tab === "calendar" && <CalendarTab />}
            {tab === "account" && <AccountTab />}
            {tab === "ai" && <AiTab />}
            {tab === "appearance" && <AppearanceTab />}
            {tab === "about" && <AboutTab autoCheck={p.checkUpdates} onAutoCheckDone={p.onAutoCheckDone} />}
          </div>
        </div>
      </div>
      <FeedbackDialog open={feedback} onClose={() => setFeedback(false)} />
    </div>
  );
}
