// axe-core run inside a page: the serious and critical violations of what is drawn now.
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const AXE_SOURCE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

/** "rule: target (summary)" for each serious or critical violation on the page, or under `scope`. */
export async function seriousViolations(page: Page, scope = "html"): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE_SOURCE });
  return page.evaluate(async (sel) => {
    const axe = (window as unknown as { axe: { run: (ctx: unknown, opts: unknown) => Promise<any> } }).axe;
    // The rule that a control's name holds its visible text is experimental, so not on by default.
    const r = await axe.run(sel, { resultTypes: ["violations"], rules: { "label-content-name-mismatch": { enabled: true } } });
    const out: string[] = [];
    for (const v of r.violations)
      for (const n of v.nodes)
        if (n.impact === "serious" || n.impact === "critical")
          out.push(`${v.id}: ${n.target.join(" ")} (${String(n.failureSummary).replace(/\s+/g, " ").slice(0, 160)})`);
    return out;
  }, scope);
}
