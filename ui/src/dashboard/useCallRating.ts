// The call-rating dialog asked for after a recording stops, except for a recording whose audio could
// not all be saved, and in a build that cannot send feedback.
import { useState } from "preact/hooks";
import { feedbackConfigured } from "../dialogs/feedback-config";
import type { Recording } from "./recording";
import type { Later } from "./rows";

export interface CallRating {
  ratingOpen: boolean;
  rated: Recording | null;
  close: () => void;
  /** Asks for a rating of `r` half a second later. */
  rate: (r: Recording, later: Later) => void;
}

export function useCallRating(saveFailed: { current: Set<string> }): CallRating {
  const [ratingOpen, setRatingOpen] = useState(false);
  const [rated, setRated] = useState<Recording | null>(null);

  const rate = (r: Recording, later: Later) => {
    if (saveFailed.current.has(r.id)) return;
    void feedbackConfigured().then((ok) => {
      if (!ok) return;
      setRated(r);
      later(500, () => setRatingOpen(true));
    });
  };

  return { ratingOpen, rated, close: () => setRatingOpen(false), rate };
}
