// Small controls shared by the settings dialog, the setup wizard and the secondary windows.
import type { ComponentChildren } from "preact";

export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      class={"switch" + (props.checked ? " on" : "")}
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export interface Option {
  value: string;
  label: string;
}

export function Select(props: {
  value: string;
  options: Option[];
  onChange: (v: string) => void;
  label: string;
  placeholder?: string;
  disabled?: boolean;
}) {
  const known = props.options.some((o) => o.value === props.value);
  return (
    <select
      class="select"
      aria-label={props.label}
      value={known ? props.value : ""}
      disabled={props.disabled}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
    >
      {!known && (
        <option value="" disabled>
          {props.placeholder ?? ""}
        </option>
      )}
      {props.options.map((o) => (
        <option value={o.value}>{o.label}</option>
      ))}
    </select>
  );
}

/** One labelled settings row: title and hint on the left, the control on the right. */
export function Row(props: { title: string; hint?: ComponentChildren; children?: ComponentChildren; dim?: boolean }) {
  return (
    <div class={"setting-row" + (props.dim ? " dim" : "")}>
      <div class="setting-text">
        <div class="setting-title">{props.title}</div>
        {props.hint !== undefined && <div class="setting-hint">{props.hint}</div>}
      </div>
      <div class="setting-control">{props.children}</div>
    </div>
  );
}

export function Card(props: { title?: ComponentChildren; hint?: ComponentChildren; children?: ComponentChildren; class?: string }) {
  return (
    <section class={"card " + (props.class ?? "")}>
      {props.title !== undefined && <h3 class="card-title">{props.title}</h3>}
      {props.hint !== undefined && <p class="card-hint">{props.hint}</p>}
      {props.children}
    </section>
  );
}

export function Spinner() {
  return <span class="spinner" aria-label="Loading" />;
}

export function ProgressBar(props: { percent: number; width?: number }) {
  const p = Math.max(0, Math.min(100, Math.round(props.percent)));
  return (
    <span class="meter" style={props.width ? { width: `${props.width}px` } : undefined} role="progressbar" aria-valuenow={p}>
      <span class="meter-fill" style={{ width: `${p}%` }} />
    </span>
  );
}

/** The percent of a progress event's payload, or null when it carries none. */
export function percentOf(payload: unknown): number | null {
  const p = payload && typeof payload === "object" ? (payload as { percent?: unknown }).percent : undefined;
  return typeof p === "number" && Number.isFinite(p) ? p : null;
}

/** A running download: a spinner until the first progress, then a bar with the percentage. */
export function DownloadProgress(props: { percent: number | null }) {
  if (props.percent === null) return <Spinner />;
  return (
    <span class="dl">
      <ProgressBar percent={props.percent} width={64} />
      <span class="dl-percent">{Math.round(props.percent)}%</span>
    </span>
  );
}

/** The two theme tiles with their previews; the chosen one is outlined. */
export function ThemeTiles(props: { value: "dark" | "light"; onChange: (t: "dark" | "light") => void }) {
  return (
    <div class="tiles">
      {(["dark", "light"] as const).map((t) => (
        <button class={"tile" + (props.value === t ? " chosen" : "")} aria-pressed={props.value === t} onClick={() => props.onChange(t)}>
          <span class={"preview " + t} />
          <span class="tile-label">{t === "dark" ? "Dark" : "Light"}</span>
        </button>
      ))}
    </div>
  );
}
