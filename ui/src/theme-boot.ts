// Loaded by index.html as a plain script before the style sheet and the page's script, so the
// window's first paint already has the stored theme (the page's script runs only after the
// document has been drawn once).
import { applyTheme } from "./theme";

applyTheme();
