// A settings row whose switch writes through a command: the switch shows the new value at once and
// returns to the old one when the command fails (see `applySwitch`).
import type { ComponentChildren } from "preact";
import type { CommandArgs, CommandName } from "../ipc/commands";
import { Row, Switch } from "../ui/controls";
import { applySwitch } from "./apply";

export function SwitchRow(props: {
  /** The row's title, also the switch's accessible name. */
  title: string;
  hint?: ComponentChildren;
  checked: boolean;
  set: (v: boolean) => void;
  /** The command, or the command for the new value. */
  command: CommandName | ((v: boolean) => CommandName);
  /** The command's arguments for the new value; `{enabled}` when left out. */
  args?: (v: boolean) => CommandArgs<CommandName>;
  /** The log line's beginning when the command fails. */
  failure: string;
  /** Dims the row and disables the switch. */
  off?: boolean;
  /** Runs after the command has succeeded. */
  applied?: () => unknown;
}) {
  const change = async (v: boolean) => {
    const cmd = typeof props.command === "string" ? props.command : props.command(v);
    const args = props.args ? props.args(v) : { enabled: v };
    if (await applySwitch(props.set, props.checked, v, cmd, args, props.failure)) await props.applied?.();
  };
  return (
    <Row title={props.title} hint={props.hint} dim={props.off}>
      <Switch label={props.title} disabled={props.off} checked={props.checked} onChange={(v) => void change(v)} />
    </Row>
  );
}
