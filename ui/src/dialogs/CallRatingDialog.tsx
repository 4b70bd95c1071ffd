// Call Rating: one to five stars and a comment about the recording that just ended.
import { useRef, useState } from "preact/hooks";
import { errorText, ipc } from "../ipc/ipc";
import { sendFailureText } from "./FeedbackDialog";
import { Modal } from "./Modal";

export const STAR_LABELS = ["Tap to rate", "Poor", "Fair", "Good", "Great", "Excellent!"];

export interface CallRatingProps {
  open: boolean;
  onClose: () => void;
  recordingId?: string | null;
  recordingTitle?: string | null;
}

export function CallRatingDialog(p: CallRatingProps) {
  const [rating, setRating] = useState(0);
  const [hover, setHover] = useState(0);
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [thanks, setThanks] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const closeRef = useRef(p.onClose);
  closeRef.current = p.onClose;
  const reset = () => {
    setRating(0);
    setHover(0);
    setText("");
    setThanks(false);
    setFailure(null);
  };
  const closeAndReset = () => {
    closeRef.current();
    setTimeout(reset, 200);
  };
  if (!p.open) return null;
  const send = async () => {
    if (sending) return;
    setSending(true);
    setFailure(null);
    try {
      await ipc().invoke("send_feedback", {
        feedback: text.trim(),
        feedbackType: "Call Rating",
        userEmail: null,
        rating: rating >= 1 ? rating : null,
        recordingId: p.recordingId ?? null,
        recordingTitle: p.recordingTitle ?? null,
      });
      setThanks(true);
      setTimeout(closeAndReset, 1500);
    } catch (e) {
      // The dialog stays with the rating and the text, so the user can send again or skip.
      console.error("Failed to send rating:", e);
      setFailure(sendFailureText(errorText(e)));
    } finally {
      setSending(false);
    }
  };
  const shown = hover || rating;
  return (
    <Modal onClose={() => !sending && closeAndReset()} class="rating-dialog" label="Call Rating">
      {thanks ? (
        <div class="thanks">
          <p class="thanks-title">Thank you!</p>
          <p>Your feedback helps us improve.</p>
        </div>
      ) : (
        <>
          <header class="modal-header">
            <div>
              <h2>How was your recording?</h2>
              <p class="muted">We're in early access and iterating quickly. Your feedback dramatically helps us improve Ostrel Recorder.</p>
            </div>
          </header>
          <div class="stars" onMouseLeave={() => setHover(0)}>
            {[1, 2, 3, 4, 5].map((k) => (
              <button
                key={k}
                class={`star ${shown >= k ? "star-on" : ""}`}
                aria-label={`${k} star${k > 1 ? "s" : ""}`}
                onMouseEnter={() => setHover(k)}
                onClick={() => setRating(k)}
              >
                ★
              </button>
            ))}
          </div>
          <p class="star-label">{STAR_LABELS[rating]}</p>
          <textarea
            class="rating-text"
            placeholder="Tell us what you liked, what you didn't like, or what we can do better..."
            disabled={sending}
            value={text}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          />
          {failure ? <p class="error-text" role="alert" data-send-failure="">{failure}</p> : null}
          <footer class="modal-footer">
            <button class="btn" disabled={sending} onClick={closeAndReset}>Skip</button>
            <button class="btn btn-primary" disabled={sending} onClick={() => void send()}>
              {sending ? "Sending..." : "Send Feedback"}
            </button>
          </footer>
        </>
      )}
    </Modal>
  );
}
