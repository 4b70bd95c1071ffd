// A private PulseAudio server for the page's tests: an anonymous native socket in a temporary
// folder, a stereo null sink "spk" as the default output and a remapped monitor of the mono null
// sink "micsink" as the default microphone "testmic"; a file played into "micsink" is what the
// microphone hears.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export class PulseServer {
  dir = "";
  socket = "";
  private child: ChildProcess | null = null;
  private players: ChildProcess[] = [];

  static async start(): Promise<PulseServer> {
    const p = new PulseServer();
    p.dir = await mkdtemp(path.join(os.tmpdir(), "ostrel-pulse-"));
    p.socket = path.join(p.dir, "native");
    await p.launch();
    return p;
  }

  /** Kills the server outright (SIGKILL), as a crash of the sound server would. */
  async kill(): Promise<void> {
    await this.end("SIGKILL");
  }

  /** Ends the server and its players with `signal`. */
  private async end(signal: NodeJS.Signals): Promise<void> {
    const server = this.child;
    this.child = null;
    for (const c of this.players.splice(0)) c.kill(signal);
    if (server && server.exitCode === null) {
      server.kill(signal);
      await new Promise((r) => server.once("exit", r));
    }
  }

  /** Starts the server again on the same socket, after `kill`. */
  async restart(): Promise<void> {
    await rm(this.socket, { force: true });
    await this.launch();
  }

  private async launch(): Promise<void> {
    const p = this;
    // prettier-ignore
    const args = [
      "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
      "-L", `module-native-protocol-unix socket=${p.socket} auth-anonymous=1`,
      "-L", "module-null-sink sink_name=spk rate=48000 format=float32le channels=2 sink_properties=device.description=TestSpeakers",
      "-L", "module-null-sink sink_name=micsink rate=48000 format=float32le channels=1 sink_properties=device.description=MicFeed",
      "-L", "module-remap-source master=micsink.monitor source_name=testmic channels=1 source_properties=device.description=TestMic",
    ];
    p.child = spawn("pulseaudio", args, {
      env: { HOME: p.dir, XDG_RUNTIME_DIR: p.dir, PATH: "/usr/bin:/bin" },
      stdio: ["ignore", "ignore", "inherit"],
    });
    const end = Date.now() + 5000;
    for (;;) {
      if (existsSync(p.socket) && (await p.pactl("info").catch(() => "")).includes("Server Name")) break;
      if (Date.now() > end) throw new Error("the private PulseAudio server did not start");
      await new Promise((r) => setTimeout(r, 25));
    }
    await p.pactl("set-default-sink spk");
    await p.pactl("set-default-source testmic");
  }

  get address(): string {
    return `unix:${this.socket}`;
  }

  async pactl(args: string): Promise<string> {
    const r = await run("pactl", args.split(" "), { env: { ...process.env, PULSE_SERVER: this.address } });
    return r.stdout;
  }

  /** Plays `wav` into the sink `sink` until the server stops. */
  play(sink: string, wav: string): void {
    const loop = () => {
      const child = spawn("paplay", ["-d", sink, wav], { env: { ...process.env, PULSE_SERVER: this.address }, stdio: "ignore" });
      this.players.push(child);
      child.on("exit", () => {
        this.players = this.players.filter((c) => c !== child);
        if (this.child) loop();
      });
    };
    loop();
  }

  async stop(): Promise<void> {
    await this.end("SIGTERM");
    await rm(this.dir, { recursive: true, force: true });
  }
}
