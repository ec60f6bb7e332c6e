// The WebDriver session's lookups against a driver that answers as
// WebKitWebDriver does when the page redraws an element while the driver
// makes its handle: "stale element reference" for a fresh query.
import { spawn } from "node:child_process";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it } from "vitest";
import { openedAgainOnceIfLost, processesUnder, Session, WebDriverError } from "./webdriver";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const stale = { value: { error: "stale element reference", message: "Stale element found when trying to create the node handle" } };
// What the driver answers for a lookup that meets the page between two documents.
const between = { value: { error: "unknown error", message: "" } };

let server: Server | undefined;
afterEach(() => new Promise<void>((done) => (server ? server.close(() => done()) : done())));

/** A driver whose answers to each path come from `answers`, one per request, the last repeated. */
async function driver(answers: Record<string, unknown[]>): Promise<{ session: Session; asked: Record<string, number> }> {
  const asked: Record<string, number> = {};
  server = createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      const path = (request.url ?? "").replace("/session/s", "");
      const list = answers[path] ?? [{ value: { error: "unknown command", message: path } }];
      const n = asked[path] ?? 0;
      asked[path] = n + 1;
      const body = list[Math.min(n, list.length - 1)];
      const failed = typeof (body as { value?: { error?: unknown } }).value?.error === "string";
      response.writeHead(failed ? 404 : 200, { "Content-Type": "application/json" });
      response.end(JSON.stringify(body));
    });
  });
  await new Promise<void>((done) => server!.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return { session: new Session(`http://127.0.0.1:${port}`, "s", {}), asked };
}

describe("a lookup while the page redraws the element", () => {
  it.each([
    ["find", "/elements", (s: Session) => s.find(".card"), [{ value: [{ [ELEMENT]: "new" }] }]],
    ["waitFor", "/elements", (s: Session) => s.waitFor(".card"), [{ value: [{ [ELEMENT]: "new" }] }]],
    ["button", "/execute/sync", (s: Session) => s.button("Пауза"), [{ value: { [ELEMENT]: "new" } }]],
  ] as const)("%s looks again and answers the element drawn anew", async (_name, path, lookup, then) => {
    const { session, asked } = await driver({ [path]: [stale, between, ...then] });
    await expect(lookup(session)).resolves.toEqual({ id: "new" });
    expect(asked[path]).toBe(3);
  });

  it("until reads the page again when the window is between two documents", async () => {
    const { session, asked } = await driver({ "/execute/sync": [between, { value: false }, { value: true }] });
    await expect(session.loaded()).resolves.toBe(true);
    expect(asked["/execute/sync"]).toBe(3);
  });

  it("find gives up with the driver's own error on a page that never stops redrawing", async () => {
    const { session, asked } = await driver({ "/elements": [stale] });
    await expect(session.find(".card")).rejects.toThrow(/stale element reference/);
    expect(asked["/elements"]).toBe(20);
  });

  it("clickFound finds the element again when the click finds it gone, and clicks the new one", async () => {
    const { session, asked } = await driver({
      "/elements": [{ value: [{ [ELEMENT]: "old" }] }, { value: [{ [ELEMENT]: "new" }] }],
      "/element/old/click": [stale],
      "/element/new/click": [{ value: null }],
    });
    await session.clickFound(() => session.waitFor(".card"), ".card");
    expect(asked).toEqual({ "/elements": 2, "/element/old/click": 1, "/element/new/click": 1 });
  });

  it("a failure other than a stale element is not retried", async () => {
    const { session, asked } = await driver({ "/elements": [{ value: { error: "invalid selector", message: "bad" } }] });
    await expect(session.find("[")).rejects.toThrow(/invalid selector/);
    expect(asked["/elements"]).toBe(1);
  });
});

describe("a session the driver has lost", () => {
  it("names what is known of the browser beside the driver's own words", async () => {
    const lostAnswer = { value: { error: "invalid session id", message: "session deleted because of page crash or hang." } };
    server = createServer((request, response) => {
      request.resume();
      request.on("end", () => {
        response.writeHead(404, { "Content-Type": "application/json" });
        response.end(JSON.stringify(lostAnswer));
      });
    });
    await new Promise<void>((done) => server!.listen(0, "127.0.0.1", done));
    const { port } = server.address() as AddressInfo;
    const session = new Session(`http://127.0.0.1:${port}`, "s", {}, () => "the station's web process is gone");
    await expect(session.loaded()).rejects.toThrow(/page crash or hang\.\nthe station's web process is gone$/);
  });
});

describe("the processes under a driver", () => {
  it("lists a child and its child by name, and says so once none is left", async () => {
    const parent = spawn("sh", ["-c", "sleep 30 & wait"], { stdio: "ignore", detached: true });
    try {
      await expect.poll(() => processesUnder(parent.pid!), { timeout: 10_000 }).toMatch(/^\d+ sleep \([A-Z]\)$/);
    } finally {
      const ended = new Promise((done) => parent.once("exit", done));
      process.kill(-parent.pid!, "SIGKILL");
      await ended;
    }
    await expect.poll(() => processesUnder(parent.pid!), { timeout: 10_000 }).toBe("no process is left under the driver");
  });
});

describe("a window lost while it opens", () => {
  const lostError = new WebDriverError(404, "invalid session id", "session deleted because of page crash or hang.");

  it("is opened once more, the loss noted, and a second loss is the caller's", async () => {
    const noted: string[] = [];
    const note = (e: WebDriverError) => noted.push(e.detail);
    let tries = 0;
    await expect(openedAgainOnceIfLost(async () => (++tries === 1 ? Promise.reject(lostError) : "window"), note)).resolves.toBe("window");
    expect([tries, noted]).toEqual([2, ["session deleted because of page crash or hang."]]);

    tries = 0;
    await expect(openedAgainOnceIfLost(async () => (++tries, Promise.reject(lostError)), note)).rejects.toBe(lostError);
    expect(tries).toBe(2);
  });

  it.each([
    ["another driver error", new WebDriverError(500, "unknown error", "")],
    ["a wait that gave up", new Error("gave up waiting for the station's page to load")],
  ])("is not opened again after %s", async (_case, error) => {
    let tries = 0;
    await expect(openedAgainOnceIfLost(async () => (++tries, Promise.reject(error)), () => undefined)).rejects.toBe(error);
    expect(tries).toBe(1);
  });
});
