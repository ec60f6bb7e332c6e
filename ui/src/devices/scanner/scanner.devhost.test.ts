// @vitest-environment node
// A serial scanner end to end: a pseudo-terminal stands in for the device,
// the real native runtime reads it, and the line arrives at a page listener.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startDevhost, type Devhost } from "../../../test/devhost";
import { connectDevhost, disconnect, invoke, listen } from "../../bridge";

interface Snapshot {
  revision: number;
  scanners: { port: string; baud: number; status: "connected" | "disconnected" }[];
}

let host: Devhost;
let device: ChildProcess;
let folder: string;
let port: string;

async function until(done: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 500; i++) {
    if (done()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`gave up waiting for ${what}`);
}

beforeAll(async () => {
  host = await startDevhost();
  connectDevhost({ url: host.url, token: host.token });
  folder = mkdtempSync(join(tmpdir(), "dorvane-scanner-"));
  port = join(folder, "scanner0");
  // What the test writes to socat's input comes out of the terminal's
  // device side, as a scanner would send it.
  device = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "pipe"] });
  await until(() => existsSync(port), "the pseudo-terminal");
});

afterAll(async () => {
  await invoke("close_scanner").catch(() => {});
  disconnect();
  device?.kill();
  await host?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

it("delivers a line written on a configured port to a station://scan listener", async () => {
  const scans: unknown[] = [];
  const statuses: Snapshot[] = [];
  const stopScans = await listen<string>("station://scan", (e) => scans.push(e.payload));
  const stopStatus = await listen<Snapshot>("station://scanner-status", (e) => statuses.push(e.payload));

  await expect(invoke("configure_scanners", { scanners: [{ port, baud: 9600 }] })).resolves.toBeNull();
  await until(() => statuses.some((s) => s.scanners[0]?.status === "connected"), "the port to connect");
  expect(statuses[0]).toEqual({ revision: statuses[0]!.revision, scanners: [{ port, baud: 9600, status: "disconnected" }] });

  device.stdin!.write("0104601234567893215ABC\r\n");
  await until(() => scans.length >= 1, "the scan");
  expect(scans).toEqual(["0104601234567893215ABC"]);

  const connections = await invoke<Snapshot>("get_scanner_connections");
  expect(connections.scanners).toEqual([{ port, baud: 9600, status: "connected" }]);
  // Snapshots left in revision order.
  const revisions = statuses.map((s) => s.revision);
  expect([...revisions].sort((a, b) => a - b)).toEqual(revisions);
  stopScans();
  stopStatus();
});
