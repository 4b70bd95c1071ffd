import type { MeetingInfo } from "../ipc/commands";
import type { WindowStyle } from "../storage";

export type { MeetingInfo };

/** "Record Zoom?", or "Record meeting?" without an application name. */
export function suggestionText(s: MeetingInfo): string {
  return `Record ${s.app_name || "meeting"}?`;
}

/** The width the floating bar asks for, or null when it sends none (notch style, other windows). */
export function barWidth(style: WindowStyle, label: string, collapsed: boolean, hovered: boolean): number | null {
  if (style !== "floating" || label !== "main") return null;
  if (collapsed) return hovered ? 100 : 60;
  return 350;
}

/** A level from "audio-levels" as shown by the meters. */
export function shownLevel(level: unknown): number {
  const l = typeof level === "number" && Number.isFinite(level) ? level : 0;
  return Math.max(0, Math.min(1, 15 * l));
}

export const MIC_COLOUR = "#a855f7";
export const SPEAKER_COLOUR = "#10b981";
