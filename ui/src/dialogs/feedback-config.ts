// Whether this build can send feedback: when it cannot, the page does not offer to (no Send
// Feedback entries, no rating after a recording). Asked once per page; a failed question counts as
// yes, and sending then says what is wrong.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../ipc/ipc";

let asked: Promise<boolean> | null = null;

export function feedbackConfigured(): Promise<boolean> {
  asked ??= ipc()
    .invoke("is_feedback_configured")
    .then(
      (v) => v !== false,
      (e) => {
        console.error("[Feedback] Failed to ask whether feedback is configured:", e);
        return true;
      },
    );
  return asked;
}

/** False until the answer is in, so nothing is offered that cannot be sent. */
export function useFeedbackConfigured(): boolean {
  const [ok, setOk] = useState(false);
  useEffect(() => {
    let alive = true;
    void feedbackConfigured().then((v) => alive && setOk(v));
    return () => {
      alive = false;
    };
  }, []);
  return ok;
}
