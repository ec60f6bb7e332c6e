// The real station window's test-only automation mode. Started with its
// flag, WebKitWebDriver controls the window through its browser engine's
// remote inspector; started without it (any other argument included), the
// station opens no remote inspector at all, even when the address of one is
// handed down in its environment, so nothing can take the window over.
import { execFile, spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { connect } from "node:net";
import { promisify } from "node:util";
import { afterAll, describe, expect, it } from "vitest";
import { PATIENCE_MS } from "../test/patience";
import { freePort, openStationWindow, stationBinary, startXvfb, windowFolders, type StationWindow } from "../test/webdriver";

const run = promisify(execFile);

// xdotool reads every window's attributes while it searches; a window the
// program or the engine closes meanwhile makes it fail with the X error
// BadWindow. That says nothing about the station's window, so the search
// starts again, within the same bound.
async function untilMapped(env: NodeJS.ProcessEnv): Promise<void> {
  const giveUpAt = Date.now() + PATIENCE_MS;
  for (;;) {
    try {
      await run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Dorvane Station$"], { env, timeout: Math.max(1, giveUpAt - Date.now()) });
      return;
    } catch (e) {
      const raced = e instanceof Error && /BadWindow/.test(e.message);
      if (!raced || Date.now() >= giveUpAt) throw e;
    }
  }
}

function connects(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.once("error", () => done(false));
  });
}

/** Starts the station with `args` and the inspector address in its environment; answers once its window is on screen. */
async function stationWithInspectorAddress(args: string[]): Promise<{ port: number; stop(): Promise<void> }> {
  const x = await startXvfb();
  const folders = windowFolders();
  const port = await freePort();
  const env = {
    ...process.env,
    DISPLAY: x.display,
    GDK_BACKEND: "x11",
    XDG_CONFIG_HOME: folders.configHome,
    XDG_RUNTIME_DIR: folders.runtimeDir,
    HOME: folders.root,
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`,
  };
  const station = spawn(stationBinary(), args, { env, stdio: "ignore" });
  const exited = new Promise<void>((done) => station.once("exit", () => done()));
  const stop = async () => {
    if (station.exitCode === null && station.signalCode === null) {
      station.kill("SIGTERM");
      await exited;
    }
    await x.stop();
    rmSync(folders.root, { recursive: true, force: true });
  };
  try {
    // The window is mapped after its browser engine (and any inspector of
    // it) has started.
    await untilMapped(env);
  } catch (e) {
    await stop();
    throw e;
  }
  return { port, stop };
}

describe("the station window's automation mode", () => {
  let window: StationWindow | undefined;
  afterAll(async () => {
    await window?.close();
  });

  it("lets WebKitWebDriver drive the real window when started with its flag", async () => {
    window = await openStationWindow();
    const { session } = window;
    await session.waitFor("[data-screen=pairing]");
    expect(await session.url()).toMatch(/^dorvane:\/\/localhost\//);
    // The page still reaches the native side through its own bridge.
    expect(await session.executeAsync<string>("return await window.__dorvane.invoke('plugin:app|name');")).toBe("Dorvane Station");
    expect((await session.screenshot()).subarray(1, 4).toString("latin1")).toBe("PNG");
  });

  it.each([
    ["no argument", [], false],
    ["a look-alike flag", ["--test-automation=1"], false],
    ["another argument", ["--automation"], false],
    ["the flag", ["--test-automation"], true],
  ])("with %s (%j), the remote inspector listens: %s", async (_case, args, listens) => {
    const station = await stationWithInspectorAddress(args);
    try {
      expect(await connects(station.port)).toBe(listens);
    } finally {
      await station.stop();
    }
  });
});
