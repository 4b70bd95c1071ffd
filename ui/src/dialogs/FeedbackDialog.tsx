// Send Feedback: general feedback, bug reports and feature requests.
import { useRef, useState } from "preact/hooks";
import { errorText, ipc } from "../ipc/ipc";
import { Modal, Spinner } from "./Modal";
import { MessageIcon } from "../ui/icons";

export const FEEDBACK_TYPES = [
  { value: "Feedback", label: "General Feedback", placeholder: "Share your thoughts with us..." },
  { value: "Bug Report", label: "Bug Report", placeholder: "Please describe the bug and steps to reproduce it..." },
  { value: "Feature Request", label: "Feature Request", placeholder: "Describe the feature you would like to see..." },
] as const;

/**
 * What a failed send tells the user: a build without a feedback address cannot send at all, so
 * trying again is no use; any other failure gives its reason and invites another try.
 */
export function sendFailureText(reason: string): string {
  if (/not configured in this build/i.test(reason)) return `${reason.replace(/\.$/, "")}.`;
  return `Failed to send feedback${reason ? `: ${reason}` : ""}. Please try again.`;
}

export function FeedbackDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [type, setType] = useState<string>("Feedback");
  const [message, setMessage] = useState("");
  const [sending, setSending] = useState(false);
  const [thanks, setThanks] = useState(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  if (!open) return null;
  const kind = FEEDBACK_TYPES.find((t) => t.value === type) ?? FEEDBACK_TYPES[0];
  const send = async () => {
    const text = message.trim();
    if (!text || sending) return;
    setSending(true);
    try {
      await ipc().invoke("send_feedback", {
        feedback: text,
        feedbackType: kind.value,
        userEmail: null,
        rating: null,
        recordingId: null,
        recordingTitle: null,
      });
      setThanks(true);
      setTimeout(() => {
        closeRef.current();
        setTimeout(() => {
          setMessage("");
          setType("Feedback");
          setThanks(false);
        }, 200);
      }, 1500);
    } catch (e) {
      console.error("Failed to send feedback:", e);
      alert(sendFailureText(errorText(e)));
    } finally {
      setSending(false);
    }
  };
  return (
    <Modal onClose={() => !sending && onClose()} class="feedback-dialog" label="Send Feedback">
      {thanks ? (
        <div class="thanks">
          <p class="thanks-title">Thank you!</p>
          <p>Your feedback has been sent.</p>
        </div>
      ) : (
        <>
          <header class="modal-header">
            <MessageIcon />
            <div>
              <h2>Send Feedback</h2>
              <p class="muted">Help us improve Ostrel Recorder by sharing your thoughts.</p>
            </div>
          </header>
          <label class="field">
            <span>Type</span>
            <select aria-label="Select feedback type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
              {FEEDBACK_TYPES.map((t) => (
                <option key={t.value} value={t.value}>{t.label}</option>
              ))}
            </select>
          </label>
          <label class="field">
            <span>Your message</span>
            <textarea
              class="feedback-text"
              placeholder={kind.placeholder}
              disabled={sending}
              value={message}
              onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
            />
          </label>
          <footer class="modal-footer">
            <button class="btn" disabled={sending} onClick={onClose}>Cancel</button>
            <button class="btn btn-primary" disabled={!message.trim() || sending} onClick={() => void send()}>
              {sending ? (
                <>
                  <Spinner /> Sending...
                </>
              ) : (
                "Send Feedback"
              )}
            </button>
          </footer>
        </>
      )}
    </Modal>
  );
}
