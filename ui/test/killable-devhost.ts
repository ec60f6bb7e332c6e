// A development host over a data folder that outlives it: the test can kill
// the process outright (SIGKILL, as a power cut would end the station) and
// start a new one on the same files.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

// Without the test runner's fixtures, so benchmarks can start it too.
function devhostBinary(): string {
  const buildDir = process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../build");
  const binary = join(buildDir, "src", "station-devhost");
  if (!existsSync(binary)) throw new Error(`no development host at ${binary}; build it or set STATION_BUILD_DIR`);
  return binary;
}

export interface KillableDevhost {
  url: string;
  token: string;
  pid: number;
  kill(): Promise<void>;
  stop(): Promise<void>;
}

const READY = /^station-devhost listening on (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]+)$/;

export async function startDevhostAt(root: string): Promise<KillableDevhost> {
  const configHome = join(root, "config");
  const runtimeDir = join(root, "runtime");
  mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const child: ChildProcess = spawn(devhostBinary(), ["--until-stdin-closes"], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, XDG_RUNTIME_DIR: runtimeDir, HOME: root },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr!.on("data", (d: Buffer) => (stderr += d.toString()));
  // A killed host's stdin pipe may report the broken pipe; that is expected.
  child.stdin!.on("error", () => undefined);
  const exited = new Promise<void>((done) => child.once("exit", () => done()));
  const first = await new Promise<string>((done, failed) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", (line) => {
      lines.close();
      done(line);
    });
    child.once("exit", (code) => failed(new Error(`development host ended (${code}) before listening: ${stderr}`)));
    child.once("error", failed);
  });
  child.stdout!.resume();
  const m = READY.exec(first);
  if (!m) throw new Error(`unexpected first line from the development host: ${first}`);
  return {
    url: m[1]!,
    token: m[2]!,
    pid: child.pid!,
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await exited;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin!.end();
        child.kill("SIGTERM");
      }
      await exited;
    },
  };
}
