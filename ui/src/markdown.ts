// Markdown for text that comes from outside the page (release notes, assistant answers, notes):
// markdown-it with raw HTML off and footnotes, then DOMPurify. Links keep only http and https
// addresses and open through `open_url`, never inside the window; a footnote's links move within
// its own block.
import DOMPurify from "dompurify";
import MarkdownIt from "markdown-it";
import footnote from "markdown-it-footnote";
import { h } from "preact";
import { ipc } from "./ipc/ipc";

const md = new MarkdownIt({ html: false, linkify: true, typographer: false, breaks: false });
// markdown-it refuses javascript:, vbscript:, file: and most data: links itself; only web
// addresses may become links here.
md.validateLink = (url: string) => isWebUrl(url);
md.use(footnote);

// Task-list items ("- [ ]" / "- [x]") read as a box in front of the item's text.
md.core.ruler.after("inline", "task_items", (state) => {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    if (tokens[i].type !== "inline" || tokens[i - 1].type !== "paragraph_open" || tokens[i - 2].type !== "list_item_open")
      continue;
    const first = tokens[i].children?.[0];
    const m = first && first.type === "text" ? /^\[( |x|X)\]\s+/.exec(first.content) : null;
    if (!m || !first) continue;
    first.content = (m[1] === " " ? "☐ " : "☑ ") + first.content.slice(m[0].length);
    tokens[i - 2].attrJoin("class", "task-item");
  }
});

export function isWebUrl(url: string): boolean {
  try {
    const u = new URL(url.trim());
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

/** The footnote plugin's own links, between a reference and its note: "#fn-<block>-1", "#fnref-<block>-1:2". */
const FOOTNOTE_LINK = /^#fn(?:ref)?-b\d+-\d+(?::\d+)?$/;
/** Each rendering's footnotes get ids of their own, so two answers in one view never share one. */
let nextBlock = 0;

let hooked = false;
function purifier() {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A") {
        const href = node.getAttribute("href") ?? "";
        if (FOOTNOTE_LINK.test(href)) return;
        if (!isWebUrl(href)) node.removeAttribute("href");
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      }
    });
  }
  return DOMPurify;
}

/** The sanitised HTML of a Markdown text: no scripts, handlers, images or non-web links. */
export function renderMarkdown(text: string): string {
  const html = md.render(text ?? "", { docId: `b${nextBlock++}` });
  return purifier().sanitize(html, {
    FORBID_TAGS: ["img", "style", "iframe", "form", "input", "button", "svg", "math", "video", "audio", "source"],
    FORBID_ATTR: ["style", "srcset"],
    ALLOWED_URI_REGEXP: /^(?:https?:|#fn)/i,
  });
}

/** Opens a clicked web link outside the window through the program's `open_url`. */
export function onMarkdownClick(e: MouseEvent): void {
  const a = (e.target as Element | null)?.closest?.("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href");
  if (href && FOOTNOTE_LINK.test(href)) {
    const target = a.closest(".markdown")?.querySelector(`[id="${href.slice(1)}"]`);
    target?.scrollIntoView({ block: "nearest", behavior: "smooth" });
  } else if (href && isWebUrl(href)) {
    ipc()
      .invoke("open_url", { url: href })
      .catch((err) => console.error("Failed to open link:", err));
  }
}

/** A block of rendered Markdown. */
export function Markdown({ text, class: cls }: { text: string; class?: string }) {
  return h("div", {
    class: `markdown ${cls ?? ""}`.trim(),
    onClick: onMarkdownClick,
    dangerouslySetInnerHTML: { __html: renderMarkdown(text) },
  });
}
