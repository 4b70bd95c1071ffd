// Within one window: the AI settings tell the recording view that the assistant was switched, so
// the chat panel does not keep saying it is off until another recording is opened.
export const LLM_STATUS_CHANGED = "ostrel-llm-status-changed";

export function announceLlmStatus(): void {
  window.dispatchEvent(new Event(LLM_STATUS_CHANGED));
}
