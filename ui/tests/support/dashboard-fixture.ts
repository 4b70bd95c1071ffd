// One scripted recording behind the fake bridge, and the dashboard opened on it.
import type { Harness } from "./harness";

export const HOSTILE = '# Notes\n\n<img src=x onerror="window.__pwned=1">\n\n[click](javascript:window.__pwned=2) and [site](https://example.org)';
export const REC = { id: "rec_1", created_at: new Date().toISOString(), visited_at: new Date().toISOString(), title: "Sync", notes: "", participants: [], tags: [], is_favorite: false, duration: 30, transcript: "[Mic] we agreed on the plan" };

export async function resetDashboard(h: Harness): Promise<void> {
  await h.closeWindows();
  h.bridge!.calls.length = 0;
  const b = h.bridge!;
  b.answer("list_recordings", (a: { offset?: number }) => (a.offset ? [] : [REC]));
  b.answer("get_favorite_recordings", []);
  b.answer("get_recording", REC);
  b.answer("get_recording_audio_path", "/nowhere/mixed_audio.wav");
  b.answer("load_recording_notes_file", "");
  b.answer("load_recording_transcript_file", "");
  b.answer("load_chat_history", []);
  b.answer("get_llm_status", { enabled: true });
  b.answer("fetch_release_notes", HOSTILE);
  b.answer("send_feedback", null);
}

export const openDashboard = (h: Harness, storage: Record<string, string> = {}) =>
  h.openWindow("dashboard", { last_app_version: "0.1.38", ...storage }, { width: 900, height: 650 });

export async function openRecording(h: Harness, storage: Record<string, string> = {}) {
  const w = await openDashboard(h, storage);
  await w.page.locator('[data-tab="recordings"]').click();
  await w.page.locator('.row[data-id="rec_1"]').click();
  await w.page.locator(".recording-detail").waitFor();
  return w;
}
