// The wizard's steps, in the order it shows them.
export type Step = "welcome" | "permissions" | "model" | "style" | "complete";
export const STEPS: Step[] = ["welcome", "permissions", "model", "style", "complete"];
