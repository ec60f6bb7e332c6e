// The real station window's test-only automation mode. Started with its
// flag, WebKitWebDriver controls the window through its browser engine's
// remote inspector; started without it (any other argument included), the
// station opens no remote inspector at all, even when the address of one is
// handed down in its environment, so nothing can take the window over.
import { execFile, spawn } from "node:child_process";
import { readdirSync, readFileSync, rmSync } from "node:fs";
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

/** The web process of the station whose profile is `configHome`: it inherits the station's environment. */
function webProcessOf(configHome: string): number {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readFileSync(`/proc/${entry}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`XDG_CONFIG_HOME=${configHome}`)) return Number(entry);
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  throw new Error(`no web process runs with the profile ${configHome}`);
}

/** Asks `look` until it answers something other than null; the bound names what never came. */
async function until<T>(look: () => Promise<T | null>, what: string): Promise<T> {
  const giveUpAt = Date.now() + PATIENCE_MS;
  for (;;) {
    const seen = await look();
    if (seen !== null) return seen;
    if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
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

  it("names the page's crash when a session loses the window to it, and loads the page again", async () => {
    const crashed = await openStationWindow();
    try {
      await crashed.session.waitFor("[data-screen=pairing]");
      const web = webProcessOf(crashed.configHome);
      // As the kernel ends a process out of memory, or a crash that cannot be caught.
      process.kill(web, "SIGKILL");
      // The driver notices the lost page at its next command, or the one after.
      const lost = await until(() => crashed.session.find("body *").then(() => null, (e: unknown) => String(e)), "the session to be lost");
      expect(lost).toMatch(/^Error: invalid session id: /);
      expect(lost).toContain("dorvane-station: the page's web process ended: it crashed");
      expect(lost).toMatch(/\d+ dorvane-station \(\w\)/);
      // The station loads its page again in a new web process, so the
      // operator's screen comes back instead of staying blank.
      await until(async () => (crashed.output().includes("dorvane-station: the page is loaded again") ? true : null), "the page loaded again after its crash");
      expect(webProcessOf(crashed.configHome)).not.toBe(web);
    } finally {
      await crashed.close();
    }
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
