// Starts the real development host for interface tests that need the native
// side: a fresh private configuration and runtime folder per host, a random
// port and token, and the host's own stdout first line to learn them.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll } from "vitest";
import { connectDevhost, disconnect } from "../src/bridge";

export interface Devhost {
  url: string;
  token: string;
  configHome: string;
  // The station's own data folder inside the private configuration folder.
  dataDir: string;
  stop(): Promise<void>;
}

export function devhostBinary(): string {
  const buildDir = process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../build");
  const binary = join(buildDir, "src", "station-devhost");
  if (!existsSync(binary)) throw new Error(`no development host at ${binary}; build it or set STATION_BUILD_DIR`);
  return binary;
}

const READY = /^station-devhost listening on (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]+)$/;

export async function startDevhost(): Promise<Devhost> {
  const root = mkdtempSync(join(tmpdir(), "dorvane-devhost-"));
  const configHome = join(root, "config");
  const runtimeDir = join(root, "runtime");
  const child: ChildProcess = spawn(devhostBinary(), ["--until-stdin-closes"], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, XDG_RUNTIME_DIR: runtimeDir, HOME: root },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr!.on("data", (d: Buffer) => (stderr += d.toString()));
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
  // Whatever else the host prints is dropped, so its pipe never fills.
  child.stdout!.resume();
  const m = READY.exec(first);
  if (!m) throw new Error(`unexpected first line from the development host: ${first}`);

  return {
    url: m[1]!,
    token: m[2]!,
    configHome,
    dataDir: join(configHome, "app.dorvane.station"),
    async stop() {
      if (child.exitCode === null) {
        child.stdin!.end();
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// A development host for one test file, with the page bridge pointed at it;
// both end with the file. Answers a getter for the running host.
export function connectedDevhost(): () => Devhost {
  let host: Devhost | undefined;
  beforeAll(async () => {
    host = await startDevhost();
    connectDevhost({ url: host.url, token: host.token });
  });
  afterAll(async () => {
    disconnect();
    await host?.stop();
  });
  return () => {
    if (!host) throw new Error("the development host is not running");
    return host;
  };
}
