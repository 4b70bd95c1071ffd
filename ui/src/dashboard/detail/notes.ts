// The notes file of a recording: "# <title>", a blank line, then the notes.

export function notesFileContent(title: string, notes: string): string {
  return `# ${title}\n\n${notes}`;
}

/**
 * The notes of a notes file: the heading the save wrote is left out, so reading a saved file back
 * and saving it again does not stack headings.
 */
export function notesFromFile(text: string): string {
  const m = /^# [^\n]*\n(?:\r?\n)?/.exec(text);
  return m ? text.slice(m[0].length) : text;
}
