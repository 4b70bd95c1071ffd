// The notes file of a recording: "# <title>", a blank line, then the notes.
import { ipc } from "../../ipc/ipc";

export function notesFileContent(title: string, notes: string): string {
  return `# ${title}\n\n${notes}`;
}

/**
 * The notes of a notes file: the heading a save wrote ("# " and the recording's title, then a blank
 * line) is left out, so reading a saved file back and saving it again does not stack headings. Any
 * other first line, a heading the user typed included, is the user's own and stays; without the
 * title nothing is left out.
 */
export function notesFromFile(text: string, title: string | null | undefined): string {
  const heading = `# ${title}\n`;
  if (typeof title !== "string" || !text.startsWith(heading)) return text;
  const rest = text.slice(heading.length);
  return rest.startsWith("\n") ? rest.slice(1) : rest.startsWith("\r\n") ? rest.slice(2) : rest;
}

/**
 * After a rename: a notes file that begins with the heading of the old title gets the new one; the
 * rest of the file stays as it is, and a file without that heading (or none) is left alone.
 */
export async function retitleNotesFile(id: string, oldTitle: string, newTitle: string): Promise<void> {
  if (oldTitle === newTitle) return;
  const text = await ipc().invoke("load_recording_notes_file", { recordingId: id });
  const heading = `# ${oldTitle}\n`;
  if (typeof text !== "string" || !text.startsWith(heading)) return;
  await ipc().invoke("save_recording_notes_file", { recordingId: id, content: `# ${newTitle}\n` + text.slice(heading.length) });
}
