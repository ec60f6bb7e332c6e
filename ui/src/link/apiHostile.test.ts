// @vitest-environment node
// The server link against a hostile server: answers that try to send the
// station elsewhere, or to make it read without end.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startLoopbackHttp, type LoopbackHttp } from "../../test/loopback-http";
import { createStationApiClient, postWithoutCredential, REDIRECT_REFUSED_MESSAGE, StationApiError, type Reachability } from "./api";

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
