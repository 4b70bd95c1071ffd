// The stored row of one recording, read again before each change so a change keeps the other fields.
import { ipc } from "../../ipc/ipc";

export const readRow = (id: string) => ipc().invoke("get_recording", { id });
