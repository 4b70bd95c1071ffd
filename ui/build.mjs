// Builds the page into $OSTREL_UI_OUT (default ui/dist): index.html and, under assets/, the
// script, the theme script that runs before the first paint, the style sheet and the icon, each
// named with a content hash. The analytics project
// key and service address come from OSTREL_ANALYTICS_KEY and OSTREL_ANALYTICS_HOST (empty
// disables analytics).
import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile, readdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.env.OSTREL_UI_OUT || path.join(here, "dist"));
const assets = path.join(out, "assets");

await rm(out, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const common = {
  bundle: true,
  target: ["es2020", "safari15"],
  minify: process.env.OSTREL_UI_MINIFY !== "0",
  outdir: assets,
  entryNames: "[name]-[hash]",
  logLevel: "warning",
};

const result = await build({
  ...common,
  entryPoints: { index: path.join(here, "src/main.tsx"), icon: path.join(here, "src/icon.svg") },
  format: "esm",
  sourcemap: false,
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".svg": "copy" },
  assetNames: "[name]-[hash]",
  metafile: true,
  define: {
    __OSTREL_ANALYTICS_KEY__: JSON.stringify(process.env.OSTREL_ANALYTICS_KEY ?? ""),
    __OSTREL_ANALYTICS_HOST__: JSON.stringify(process.env.OSTREL_ANALYTICS_HOST ?? ""),
    __OSTREL_IDENTITY_HOST__: JSON.stringify(process.env.OSTREL_IDENTITY_HOST ?? ""),
    __OSTREL_CLOUD_WEB__: JSON.stringify(process.env.OSTREL_CLOUD_WEB ?? ""),
    __OSTREL_CLOUD_WEB_STAGING__: JSON.stringify(process.env.OSTREL_CLOUD_WEB_STAGING ?? ""),
  },
});

// A plain script (not a module, which waits for the document to be drawn), its names kept to itself.
const boot = await build({ ...common, entryPoints: { theme: path.join(here, "src/theme-boot.ts") }, format: "iife" });

const files = await readdir(assets);
const pick = (re) => {
  const f = files.find((n) => re.test(n));
  if (!f) throw new Error(`build produced no file matching ${re}`);
  return f;
};
const html = (await readFile(path.join(here, "index.html"), "utf8"))
  .replace("__SCRIPT__", pick(/^index-.*\.js$/))
  .replace("__THEME__", pick(/^theme-.*\.js$/))
  .replace("__STYLE__", pick(/^index-.*\.css$/))
  .replace("__ICON__", pick(/^icon-.*\.svg$/));
await writeFile(path.join(out, "index.html"), html);
if (result.errors.length || boot.errors.length) process.exit(1);
console.log(`page written to ${out}`);
