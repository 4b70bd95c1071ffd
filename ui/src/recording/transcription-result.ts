// One message of the transcription service, as the "transcript" event carries it.
export interface TranscriptionResult {
  text: string;
  timestamp: number;
  source: string;
  is_final: boolean;
}

/** The service's hello on each connection ("system" is its source, not the system audio's). */
export const GREETING = "Transcription server connected";

/** Whether an event's payload is the service's greeting: a message of the service, not speech. */
export function isGreeting(p: unknown): boolean {
  const r = p as Partial<TranscriptionResult> | null;
  return !!r && typeof r === "object" && r.source === "system" && r.text === GREETING;
}
