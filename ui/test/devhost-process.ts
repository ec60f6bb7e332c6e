// Starts the real development host as a child process, without any test
// runner's fixtures, so tests and benchmarks share it: a private
// configuration and runtime folder, a random port and token learnt from the
// host's first line on stdout.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

export function devhostBinary(): string {
  const buildDir = process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../build");
  const binary = join(buildDir, "src", "station-devhost");
  if (!existsSync(binary)) throw new Error(`no development host at ${binary}; build it or set STATION_BUILD_DIR`);
  return binary;
}

export interface DevhostProcess {
  url: string;
  token: string;
  pid: number;
  configHome: string;
  // The station's own data folder inside the private configuration folder.
  dataDir: string;
  // Ends the process outright, as a power cut would end the station.
  kill(): Promise<void>;
  // Asks the process to stop and waits for it.
  stop(): Promise<void>;
  // Resolves with the exit code (null when a signal ended it) once the process has ended by itself or been stopped.
  exited: Promise<number | null>;
}

const READY = /^station-devhost listening on (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]+)$/;

// A host over the folders under `root`, which outlive it: a later host
// started on the same root finds the same files. `args` go to the host
// after its own (for example ["--test-clock", file]).
export async function startDevhostAt(root: string, args: string[] = [], binary: string = devhostBinary()): Promise<DevhostProcess> {
  const configHome = join(root, "config");
  const runtimeDir = join(root, "runtime");
  mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const child: ChildProcess = spawn(binary, ["--until-stdin-closes", ...args], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, XDG_RUNTIME_DIR: runtimeDir, HOME: root },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr!.on("data", (d: Buffer) => (stderr += d.toString()));
  // A killed host's stdin pipe may report the broken pipe; that is expected.
  child.stdin!.on("error", () => undefined);
  const exitCode = new Promise<number | null>((done) => child.once("exit", (code) => done(code)));
  const exited = exitCode.then(() => undefined);
  const running = () => child.exitCode === null && child.signalCode === null;

  const first = await new Promise<string>((done, failed) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", (line) => {
      lines.close();
      done(line);
    });
    child.once("exit", (code) => failed(new Error(`development host ended (${code}) before listening: ${stderr}`)));
    child.once("error", failed);
  });
  // Whatever else the host prints is dropped, so its pipe never fills.
  child.stdout!.resume();
  const m = READY.exec(first);
  if (!m) throw new Error(`unexpected first line from the development host: ${first}`);

  return {
    url: m[1]!,
    token: m[2]!,
    pid: child.pid!,
    configHome,
    dataDir: join(configHome, "app.dorvane.station"),
    exited: exitCode,
    async kill() {
      if (running()) child.kill("SIGKILL");
      await exited;
    },
    async stop() {
      if (running()) {
        child.stdin!.end();
        child.kill("SIGTERM");
      }
      await exited;
    },
  };
}

export type Devhost = DevhostProcess;

// A host in a fresh private folder that is removed when it stops.
export async function startDevhost(args: string[] = [], binary?: string): Promise<Devhost> {
  const root = mkdtempSync(join(tmpdir(), "dorvane-devhost-"));
  const host = await startDevhostAt(root, args, binary).catch((error: unknown) => {
    rmSync(root, { recursive: true, force: true });
    throw error;
  });
  return {
    ...host,
    async stop() {
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}
