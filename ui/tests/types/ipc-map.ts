// Compiled by the type check (`npm run typecheck`), never run: each `@ts-expect-error` line must
// fail to compile, so a command or event list that stops catching these mistakes fails the check.
import type { CommandArgs, CommandName } from "../../src/ipc/commands";
import type { Ipc } from "../../src/ipc/ipc";

/** A helper that hands a name and its arguments on, as the settings rows do. */
const viaHelper = <K extends CommandName>(bus: Ipc, cmd: K, args: CommandArgs<K>) => bus.invoke(cmd, args);

export async function typedCalls(bus: Ipc): Promise<void> {
  // Names, arguments and answers that are right.
  const row = await bus.invoke("get_recording", { id: "r1" });
  if (row) row.title.toUpperCase();
  const id: string = await bus.invoke("start_recording", { micMuted: false, speakerMuted: true });
  const on: boolean = await bus.invoke("get_menu_bar_mode");
  await bus.invoke("stop_recording");
  await bus.invoke("stop_recording", {});
  await bus.invoke("set_active_whisper_model", { fileName: null });
  await bus.invoke("plugin:process|exit", { code: 0 });
  const muted: void = await viaHelper(bus, "set_mic_muted", { muted: true });
  void id, on, muted;

  // @ts-expect-error a misspelt command
  await bus.invoke("get_recordng", { id: "r1" });
  // @ts-expect-error a plug-in operation the page has not declared
  await bus.invoke("plugin:store|get");
  // @ts-expect-error a misspelt argument key
  await bus.invoke("get_recording", { recordingId: "r1" });
  // @ts-expect-error an argument of the wrong type
  await bus.invoke("set_sample_rate", { rate: "48000" });
  // @ts-expect-error a required argument left out
  await bus.invoke("set_mic_muted");
  // @ts-expect-error a required key left out
  await bus.invoke("start_recording", { micMuted: false });
  // @ts-expect-error an argument to a command that takes none
  await bus.invoke("stop_recording", { id: "r1" });
  // @ts-expect-error an answer read as the wrong type
  const wrong: string = await bus.invoke("get_menu_bar_mode");
  // @ts-expect-error a name that is any text
  await bus.invoke("get_recording" as string, { id: "r1" });
  // @ts-expect-error a helper handing on the arguments of another command
  await viaHelper(bus, "set_mic_muted", { enabled: true });
  // @ts-expect-error an explicit result type in place of the map's
  await bus.invoke<boolean>("get_menu_bar_mode");
  void wrong;
}

export function typedEvents(bus: Ipc): void {
  bus.listen("recording-save-failed", (p) => p.savedSeconds.toFixed(1));
  bus.listen("llm-token", (t) => t.length);
  void bus.emit("select-recording", { id: "r1" });
  void bus.emit("force-status-update");

  // @ts-expect-error a misspelt event
  bus.listen("recording-stoped", () => {});
  // @ts-expect-error a payload read as the wrong type
  bus.listen("llm-token", (t: number) => t);
  // @ts-expect-error a misspelt event emitted
  void bus.emit("select-recordings", { id: "r1" });
  // @ts-expect-error a payload of the wrong shape
  void bus.emit("select-recording", { recordingId: "r1" });
  // @ts-expect-error a payload left out where the event has one
  void bus.emit("theme-changed");
}
