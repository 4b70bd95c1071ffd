// The model catalogues as the wizard receives them, and the models it recommends.
import type { LlmModel, SpeechModel } from "../ipc/commands";

export type WhisperModel = SpeechModel;
/** A language-model catalogue entry as the page receives it. */
export type LlmModelInfo = LlmModel;

export const RECOMMENDED_SPEECH = "ggml-base.en.bin";
export const RECOMMENDED_LLM = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";

/** A catalogue text without its own "(recommended)" marker: the wizard recommends one model. */
export const withoutRecommended = (text: string) => text.replace(/\s*\(recommended\)/gi, "");
