// A Markdown text editor with a toolbar that wraps the selection or starts the line.
import { useRef } from "preact/hooks";

type Edit = { wrap: [string, string] } | { prefix: string };
const TOOLS: Array<[string, string, Edit]> = [
  ["B", "Bold", { wrap: ["**", "**"] }],
  ["I", "Italic", { wrap: ["_", "_"] }],
  ["H", "Heading", { prefix: "# " }],
  ["•", "List", { prefix: "- " }],
  ["1.", "Numbered list", { prefix: "1. " }],
  ["☐", "Task", { prefix: "- [ ] " }],
  ["<>", "Code", { wrap: ["`", "`"] }],
];

/**
 * A tool's accessible name: its title, with the visible label in front where the title does not
 * already contain it (so "1." can be named by what it shows).
 */
const toolName = (label: string, title: string) =>
  !/[a-z0-9]/i.test(label) || title.toLowerCase().includes(label.toLowerCase()) ? title : `${label} ${title}`;

/** The text after applying `edit` to the selection [start, end) of `text`, and the new caret. */
export function applyEdit(text: string, start: number, end: number, edit: Edit): { text: string; caret: number } {
  if ("wrap" in edit) {
    const [a, b] = edit.wrap;
    return { text: text.slice(0, start) + a + text.slice(start, end) + b + text.slice(end), caret: end + a.length + b.length };
  }
  const lineStart = text.lastIndexOf("\n", start - 1) + 1;
  return { text: text.slice(0, lineStart) + edit.prefix + text.slice(lineStart), caret: end + edit.prefix.length };
}

export function MarkdownEditor(p: { value: string; onChange: (v: string) => void; height: number; placeholder: string }) {
  const area = useRef<HTMLTextAreaElement>(null);
  const run = (edit: Edit) => {
    const el = area.current;
    if (!el) return;
    const r = applyEdit(p.value, el.selectionStart, el.selectionEnd, edit);
    p.onChange(r.text);
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(r.caret, r.caret);
    });
  };
  return (
    <div class="md-editor-wrap" data-color-mode="dark">
      <div class="md-toolbar" role="toolbar" aria-label="Formatting">
        {TOOLS.map(([label, title, edit]) => (
          <button title={title} aria-label={toolName(label, title)} onMouseDown={(e) => e.preventDefault()} onClick={() => run(edit)}>
            {label}
          </button>
        ))}
      </div>
      <textarea
        ref={area}
        class="md-editor"
        aria-label="Notes"
        dir="auto"
        style={{ height: `${Math.max(100, p.height)}px` }}
        placeholder={p.placeholder}
        value={p.value}
        onInput={(e) => p.onChange((e.currentTarget as HTMLTextAreaElement).value)}
      />
    </div>
  );
}
