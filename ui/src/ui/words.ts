// Text of the live transcripts as the page lays it out: word by word.

/**
 * The words of `text`, each with the spaces after it, to be drawn as text nodes of their own:
 * WebKit keeps what it worked out to break every text node longer than a few characters, keyed by
 * the text, for as long as the page lives (about 1.6 KB for a line of 100 characters, and every
 * line heard is new), so a transcript drawn a line to a text node grew the page's memory with
 * every line. Words come again and again, and short texts are not kept. Spaces before the first
 * word are a text of their own.
 */
export function words(text: string): string[] {
  return text.split(/(?<=\s)(?=\S)/);
}
