// The dashboard's toasts: error notices at the bottom right, each with an optional action.
import { useEffect, useState } from "preact/hooks";

export interface Toast {
  id: number;
  title: string;
  description?: string;
  action?: { label: string; run: () => void };
  /** Stays until dismissed (a failure the user should act on), with a Dismiss button. */
  sticky?: boolean;
  /** Shown on hover: the failure's own text, where the description says it in plain words. */
  detail?: string;
}

let nextId = 1;
let toasts: Toast[] = [];
const subscribers = new Set<(t: Toast[]) => void>();
const SHOW_MS = 6000;

function publish() {
  for (const s of subscribers) s(toasts);
}

export function dismissToast(id: number): void {
  toasts = toasts.filter((t) => t.id !== id);
  publish();
}

/** Shows an error toast for a few seconds, or until dismissed when sticky. */
export function showErrorToast(title: string, opts: Omit<Toast, "id" | "title"> = {}): void {
  const t: Toast = { id: nextId++, title, ...opts };
  toasts = [...toasts, t];
  publish();
  if (!t.sticky) setTimeout(() => dismissToast(t.id), SHOW_MS);
}

/** Logs a failed action and shows it: `failure` names the action ("Failed to …", a trailing colon is dropped), the error says why. */
export function showFailure(failure: string, e: unknown): void {
  console.error(failure, e);
  showErrorToast(failure.replace(/:\s*$/, ""), { description: e instanceof Error ? e.message : String(e) });
}

export function ToastHost() {
  const [list, setList] = useState<Toast[]>(toasts);
  useEffect(() => {
    subscribers.add(setList);
    return () => void subscribers.delete(setList);
  }, []);
  return (
    <div class="toast-host dark" data-toast-host="" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} class="toast toast-error" role="status" title={t.detail}>
          <div class="toast-title">{t.title}</div>
          {t.description ? <div class="toast-description">{t.description}</div> : null}
          {t.action ? (
            <button
              class="toast-action"
              onClick={() => {
                t.action!.run();
                dismissToast(t.id);
              }}
            >
              {t.action.label}
            </button>
          ) : null}
          {t.sticky ? (
            <button class="toast-action" onClick={() => dismissToast(t.id)}>
              Dismiss
            </button>
          ) : null}
        </div>
      ))}
    </div>
  );
}
