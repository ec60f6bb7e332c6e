// @vitest-environment node
// The server link against a hostile server: answers that try to send the
// station elsewhere, or to make it read without end.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startLoopbackHttp, type LoopbackHttp } from "../../test/loopback-http";
import {
  answerCeiling,
  createStationApiClient,
  DEFAULT_ANSWER_CEILING,
  DOWNLOAD_CEILING,
  postWithoutCredential,
  REDIRECT_REFUSED_MESSAGE,
  StationApiError,
  type Reachability,
} from "./api";
import { pairStation } from "./pairing";

const KEY = "device-key-secret";

let server: LoopbackHttp;
let elsewhere: LoopbackHttp;
beforeAll(async () => {
  [server, elsewhere] = await Promise.all([startLoopbackHttp(), startLoopbackHttp()]);
});
afterAll(async () => {
  await Promise.all([server.close(), elsewhere.close()]);
});
afterEach(() => {
  server.requests.length = 0;
  elsewhere.requests.length = 0;
});

function client(options: Parameters<typeof createStationApiClient>[1] = {}) {
  return createStationApiClient({ machineId: "m-1", serverUrl: server.url, apiKey: KEY }, options);
}

async function failure(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error("the call succeeded");
}

function redirectEverything(status: number) {
  server.handle((req, res) => {
    res.writeHead(status, { location: `${elsewhere.url}${req.url ?? "/"}`, "content-type": "application/json" });
    res.end("{}");
  });
}

type Call = (api: ReturnType<typeof client>) => Promise<unknown>;

// Every route the station calls, by the kind of call that reaches it.
const routes: Array<[string, Call]> = [
  ["GET /shifts", (api) => api.get("/shifts")],
  ["GET /shifts?status=active", (api) => api.get("/shifts?status=active")],
  ["GET /station/operators", (api) => api.get("/station/operators")],
  ["GET /station/identity", (api) => api.get("/station/identity")],
  ["GET the shift bundle", (api) => api.get("/shifts/s-1/bundle")],
  ["GET the reference bundle", (api) => api.get("/shifts/s-1/reference-bundle")],
  ["GET the shift progress (display only)", (api) => api.get("/station/shifts/s-1/progress", true)],
  ["GET the product search", (api) => api.get("/products?search=04600000000001")],
  ["GET the box label templates", (api) => api.get("/shifts/box-label-templates?productId=p-1")],
  ["POST /station/scans with its scans", (api) => api.post("/station/scans", { events: [{ code: "010460000000000121abc" }] })],
  ["POST /shifts/{id}/open", (api) => api.post("/shifts/s-1/open", { entryMethod: "manual" })],
  ["POST /station/shift-closures", (api) => api.post("/station/shift-closures", { closures: [] })],
  ["POST /station/codes/releases", (api) => api.post("/station/codes/releases", { since: null })],
  ["POST /station/grants/v1/device", (api) => api.post("/station/grants/v1/device", {})],
  ["POST /station/heartbeat (whoami)", (api) => api.whoami()],
  ["the product image download", (api) => api.download("/station/products/p-1/image/abc")],
  ["the pairing POST", () => postWithoutCredential(server.url, "/station/pair", { code: "12345678" })],
  ["the recovery pairing POST", () => postWithoutCredential(server.url, "/station/pair/recovery", { version: 1 })],
];

describe("redirects", () => {
  it.each(routes)("%s: a 307 elsewhere is refused and the other host sees nothing", async (_name, call) => {
    redirectEverything(307);
    const err = await failure(call(client()));
    expect(err).toBeInstanceOf(StationApiError);
    expect(err).toMatchObject({ status: 307, message: REDIRECT_REFUSED_MESSAGE });
    expect(server.requests.length).toBeGreaterThan(0);
    expect(elsewhere.requests).toEqual([]);
  });

  it.each([301, 302, 303, 308])("a %i is refused as well, reported reachable, for GET and POST", async (status) => {
    redirectEverything(status);
    const seen: Reachability[] = [];
    const api = client({ onReachabilityChange: (s) => seen.push(s) });
    const calls = [() => api.get("/shifts"), () => api.post("/station/scans", { events: [] }), () => api.download("/station/products/p/image/c")];
    for (const call of calls) expect(await failure(call())).toMatchObject({ status, message: REDIRECT_REFUSED_MESSAGE });
    expect(seen).toEqual(["reachable", "reachable"]);
    expect(elsewhere.requests).toEqual([]);
  });
});

// --- unbounded answers -------------------------------------------------

interface Stream {
  /** Bytes the server has written so far. */
  readonly written: () => number;
  /** Resolves when the station has closed the connection. */
  readonly closed: Promise<void>;
}

/** Answers every request with `head`, then `filler` bytes without end. */
function streamEndlessly(status: number, head: string, filler = " "): Stream {
  let written = 0;
  let closed!: () => void;
  const done = new Promise<void>((resolve) => (closed = resolve));
  const chunk = Buffer.alloc(64 * 1024, filler);
  server.handle((_req, res) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.write(head);
    const pump = () => {
      while (!res.destroyed && res.write(chunk)) written += chunk.length;
    };
    res.on("drain", pump);
    res.on("close", () => closed());
    pump();
  });
  return { written: () => written, closed: done };
}

/** Answers every request with exactly these bytes. */
function answerBytes(status: number, body: Buffer | string, type = "application/json") {
  server.handle((_req, res) => {
    res.writeHead(status, { "content-type": type });
    res.end(body);
  });
}

const MiB = 1024 * 1024;
/** A JSON text of exactly `size` bytes. */
const jsonOfSize = (size: number) => `{"pad":"${"x".repeat(size - 10)}"}`;

describe("answer ceilings", () => {
  it.each([
    ["/station/identity", DEFAULT_ANSWER_CEILING],
    ["/station/scans", DEFAULT_ANSWER_CEILING],
    ["/shifts?status=active", 16 * MiB],
    ["/station/operators", 16 * MiB],
    ["/shifts/s-1/bundle", 32 * MiB],
  ])("%s reads up to %i bytes", (path, ceiling) => {
    expect(answerCeiling(path)).toBe(ceiling);
  });

  it.each([
    ["a default route", "/station/identity", DEFAULT_ANSWER_CEILING],
    ["the shift list", "/shifts", 16 * MiB],
  ])("%s: a JSON answer of its ceiling is read, one byte more fails the call", async (_name, path, ceiling) => {
    answerBytes(200, jsonOfSize(ceiling));
    expect(await client().get(path)).toMatchObject({ pad: expect.any(String) });
    answerBytes(200, jsonOfSize(ceiling + 1));
    expect(await failure(client().get(path))).toMatchObject({ message: `station API answer exceeds ${ceiling} bytes` });
  });

  it("an endless JSON answer fails the call and the station hangs up", async () => {
    const stream = streamEndlessly(200, '{"items":[');
    const seen: Reachability[] = [];
    expect(await failure(client({ onReachabilityChange: (s) => seen.push(s) }).get("/station/identity"))).toMatchObject({
      message: `station API answer exceeds ${DEFAULT_ANSWER_CEILING} bytes`,
    });
    await stream.closed;
    expect(seen).toEqual(["reachable"]);
  });

  it("a declared length past the ceiling fails before the body is read", async () => {
    server.handle((_req, res) => {
      res.writeHead(200, { "content-type": "application/json", "content-length": String(DEFAULT_ANSWER_CEILING + 1) });
      res.write("{");
    });
    expect(await failure(client().get("/station/identity"))).toMatchObject({ message: `station API answer exceeds ${DEFAULT_ANSWER_CEILING} bytes` });
  });

  it("an endless error body keeps the status text and is not read to its end", async () => {
    const stream = streamEndlessly(503, '{"message":"');
    const err = await failure(client().get("/shifts"));
    expect(err).toBeInstanceOf(StationApiError);
    expect(err).toMatchObject({ status: 503, message: "Service Unavailable" });
    await stream.closed;
  });

  it("an endless pairing answer is an invalid answer, not read to its end", async () => {
    const stream = streamEndlessly(200, "{");
    const response = await postWithoutCredential(server.url, "/station/pair", { code: "12345678" });
    expect({ status: response.status, body: await response.text() }).toEqual({ status: 200, body: "" });
    await stream.closed;
    streamEndlessly(200, "{");
    expect(await pairStation(server.url, "12345678")).toMatchObject({ ok: false, error: "invalid_response" });
  });

  it.each([
    ["bytes that are not UTF-8", Buffer.from([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0xfe, 0x22, 0x7d])],
    ["a lone surrogate encoded as UTF-8", Buffer.from('{"a":"\xed\xa0\x80"}', "latin1")],
    ["a megabyte of open brackets", "[".repeat(MiB)],
    ["a truncated object", '{"items":['],
  ])("%s fails the call with a parse error", async (_name, body) => {
    answerBytes(200, body);
    expect(await failure(client().get("/station/identity"))).toBeInstanceOf(SyntaxError);
  });

  it("a body that stops coming ends with the time-out", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      let sent!: () => void;
      const started = new Promise<void>((resolve) => (sent = resolve));
      server.handle((_req, res) => {
        res.writeHead(200, { "content-type": "application/json" });
        res.write('{"items":[', () => sent());
      });
      const call = failure(client({ timeoutMs: 50 }).get("/shifts"));
      await started;
      await vi.advanceTimersByTimeAsync(50);
      expect(await call).toMatchObject({ name: "TimeoutError" });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("download ceilings", () => {
  it("reads an answer of the allowed size and fails one byte more", async () => {
    answerBytes(200, Buffer.alloc(100, 1), "image/webp");
    expect((await client().download("/station/products/p/image/c", 100)).size).toBe(100);
    answerBytes(200, Buffer.alloc(101, 1), "image/webp");
    expect(await failure(client().download("/station/products/p/image/c", 100))).toMatchObject({ message: "station API answer exceeds 100 bytes" });
  });

  it("stops an endless download at the fixed ceiling, also when more is allowed", async () => {
    const stream = streamEndlessly(200, "", "\u0001");
    expect(await failure(client().download("/station/products/p/image/c", Number.MAX_SAFE_INTEGER))).toMatchObject({
      message: `station API answer exceeds ${DOWNLOAD_CEILING} bytes`,
    });
    await stream.closed;
  });
});
