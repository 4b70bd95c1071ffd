// The notes file of a recording: "# <title>", a blank line, then the notes.
import { ipc } from "../../ipc/ipc";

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
