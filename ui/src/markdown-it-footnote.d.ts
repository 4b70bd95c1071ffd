// The footnote plugin ships no types of its own: a plugin of the markdown-it in use.
declare module "markdown-it-footnote" {
  import type { PluginSimple } from "markdown-it";
  const footnote: PluginSimple;
  export default footnote;
}
