// A full-window overlay with a dimmed backdrop that closes the dialog when clicked.
import type { ComponentChildren } from "preact";

export function Modal({ onClose, children, class: cls, label }: { onClose: () => void; children: ComponentChildren; class?: string; label: string }) {
  return (
    <div class="modal-overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class={`modal-panel ${cls ?? ""}`} role="dialog" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

export const Spinner = () => <span class="spinner" aria-hidden="true" />;
