import { spawn } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BuildPortWaitFailed, holdFixedPorts, startBackofficeOnBuildPort } from "./build-port";

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as { port: number };
  await new Promise<void>((resolve) => server.close(() => resolve()));
  return port;
}

describe("the test server on the build's port", () => {
  it("a second holder starts the moment the first one closes, not before", async () => {
    const port = await freePort();
    const first = await startBackofficeOnBuildPort({ port });
    let secondStarted = false;
    const second = startBackofficeOnBuildPort({ port }).then((bo) => {
      secondStarted = true;
      return bo;
    });
    // The second one is parked on the mark, not failing on the taken port.
    const answer = await fetch(first.url).catch(() => null);
    expect(answer).not.toBeNull();
    expect(secondStarted).toBe(false);
    await first.close();
    const bo = await second;
    expect(bo.url).toBe(`http://127.0.0.1:${port}`);
    await bo.close();
  });

  it("gives up after the bound with the holder named", async () => {
    const port = await freePort();
    const first = await startBackofficeOnBuildPort({ port });
    try {
      const waiting = startBackofficeOnBuildPort({ port }, 300);
      await expect(waiting).rejects.toBeInstanceOf(BuildPortWaitFailed);
      await expect(waiting).rejects.toThrow(`port ${port}: process ${process.pid}`);
    } finally {
      await first.close();
    }
  });

  it("holds fixed ports as a set: a holder of any of them waits for the whole set's release", async () => {
    const [a, b] = [await freePort(), await freePort()];
    const first = await holdFixedPorts([b, a]);
    let secondHeld = false;
    const second = holdFixedPorts([a, b]).then((release) => {
      secondHeld = true;
      return release;
    });
    await expect(holdFixedPorts([b], 300)).rejects.toBeInstanceOf(BuildPortWaitFailed);
    expect(secondHeld).toBe(false);
    first();
    const releaseSecond = await second;
    releaseSecond();
    // Released twice is released once.
    releaseSecond();
    (await holdFixedPorts([a, b], 2_000))();
  });

  it("clears the mark of a holder that died without clearing it", async () => {
    const port = await freePort();
    const dead = spawn(process.execPath, ["-e", ""]);
    const pid = dead.pid!;
    await new Promise((resolve) => dead.once("exit", resolve));
    const folder = join(tmpdir(), "dorvane-build-port-holders");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, String(port)), `${pid} left-behind`);
    const bo = await startBackofficeOnBuildPort({ port }, 2_000);
    await bo.close();
  });

  it("a port held outside the window tests fails at once with the taken-port error", async () => {
    const port = await freePort();
    const other = createServer();
    await new Promise<void>((resolve) => other.listen(port, "127.0.0.1", resolve));
    try {
      await expect(startBackofficeOnBuildPort({ port }, 2_000)).rejects.toThrow(/port \d+ on 127\.0\.0\.1 is taken/);
      // and the mark is not left behind
      const bo = startBackofficeOnBuildPort({ port }, 2_000);
      await expect(bo).rejects.toThrow(/is taken/);
    } finally {
      await new Promise<void>((resolve) => other.close(() => resolve()));
    }
  });
});
