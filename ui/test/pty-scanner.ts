// A serial scanner for one test file: socat makes a pseudo-terminal whose
// device side appears at `port`; what the test writes comes out of it as a
// scanner would send it. Stopped (and the native readers closed) with the
// file.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll } from "vitest";
import { invoke } from "../src/bridge";
import { PATIENCE_MS } from "./patience";

export interface PtyScanner {
  port: string;
  send(text: string): void;
}

// Looks again every few milliseconds until `done` holds; the bound is only
// there to name what never happened.
export async function until(done: () => boolean, what: string): Promise<void> {
  const giveUpAt = Date.now() + PATIENCE_MS;
  while (!done()) {
    if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Register after `connectedDevhost()`, so the readers are closed while the
// host still runs.
export function ptyScanner(): () => PtyScanner {
  let device: ChildProcess | undefined;
  let folder: string | undefined;
  let scanner: PtyScanner | undefined;
  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "dorvane-pty-scanner-"));
    const port = join(folder, "scanner0");
    device = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "pipe"] });
    await until(() => existsSync(port), "the pseudo-terminal");
    const stdin = device.stdin!;
    scanner = { port, send: (text) => void stdin.write(text) };
  });
  afterAll(async () => {
    await invoke("close_scanner").catch(() => {});
    device?.kill();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });
  return () => {
    if (!scanner) throw new Error("the pseudo-terminal scanner is not running");
    return scanner;
  };
}
