// @vitest-environment node
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice, type SeedData } from "../../../backoffice/src/index";
import {
  apiPath,
  createStationApiClient,
  isCredentialRevoked,
  normalizeStationOrigin,
  postWithoutCredential,
  stationCapabilities,
  StationApiError,
  type Reachability,
} from "./api";
import { createCredentialGeneration, type CredentialRejectedEvent } from "./credentialGeneration";

const KEY = "device-key-1";
const DEVICE = "device-1";
const CAPABILITIES =
  "station-recovery-v1,replacement-boundary-v1,replacement-readiness-v1,replacement-evidence-recovery-v1,validation-dm-duplicate-v1,validation-reprocessing-v1";

const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  devices: [{ id: DEVICE, tenantId: "t-1", name: "Station", lineId: null, apiKey: KEY }],
  shifts: [{ id: "s-1", tenantId: "t-1", productId: "p-1", status: "active" }],
});

let bo: Backoffice;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  bo.control.dropHung();
  await bo.control.reset(seed());
});

function client(options: Parameters<typeof createStationApiClient>[1] = {}, serverUrl = bo.url, apiKey: string | null = KEY) {
  const config = { machineId: "m-1", serverUrl, ...(apiKey === null ? {} : { apiKey }) };
  return createStationApiClient(config, options);
}

function reachability() {
  const states: Reachability[] = [];
  return { states, onReachabilityChange: (s: Reachability) => states.push(s) };
}

async function failure(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error("the call succeeded");
}

describe("requests", () => {
  it("names the six capabilities in order", () => {
    expect(stationCapabilities).toBe(CAPABILITIES);
  });

  it("sends the JSON type, the capabilities and the device key; a body only when given", async () => {
    const api = client();
    await api.get("/shifts");
    await api.post("/station/heartbeat");
    await api.post("/station/heartbeat", { a: 1 });
    const [get, bare, withBody] = bo.control.requests();
    for (const entry of [get, bare, withBody]) {
      expect(entry!.headers).toMatchObject({ "content-type": "application/json", "x-station-capabilities": CAPABILITIES, "x-api-key": KEY });
      expect(entry!.headers.cookie).toBeUndefined();
    }
    expect([get!.body, bare!.body, withBody!.body]).toEqual(["", "", '{"a":1}']);
  });

  it.each([
    ["no key", null],
    ["an empty key", ""],
  ])("sends no x-api-key with %s", async (_name, apiKey) => {
    await failure(client({}, bo.url, apiKey).get("/shifts"));
    expect(bo.control.requests()[0]!.headers["x-api-key"]).toBeUndefined();
  });

  it("downloads bytes typed as answered, without a Content-Type header", async () => {
    bo.control.fault({ path: "/shifts/s-1/bundle", status: 200, body: { x: 1 } });
    const blob = await client().download("/shifts/s-1/bundle");
    expect(await blob.text()).toBe('{"x":1}');
    expect(blob.type).toBe("application/json");
    const [entry] = bo.control.requests();
    expect(entry!.headers["content-type"]).toBeUndefined();
    expect(entry!.headers).toMatchObject({ "x-api-key": KEY, "x-station-capabilities": CAPABILITIES });
  });

  it("joins a server URL ending in slashes and a path with one slash", async () => {
    await client({}, `${bo.url}//`).get("/shifts?status=active");
    expect(bo.control.requests()[0]).toMatchObject({ path: "/shifts", search: "?status=active" });
  });

  it("refuses a path that does not begin with a slash, without a request", async () => {
    await expect(client().get("shifts")).rejects.toThrow(/must begin with/);
    expect(bo.control.requests()).toEqual([]);
  });

  it("keeps a server-given id inside its own path segment", async () => {
    const id = "../station/heartbeat?x=1";
    expect(apiPath`/shifts/${id}/bundle`).toBe("/shifts/..%2Fstation%2Fheartbeat%3Fx%3D1/bundle");
    await failure(client().get(apiPath`/shifts/${id}/bundle`));
    expect(bo.control.requests()[0]).toMatchObject({ path: "/shifts/..%2Fstation%2Fheartbeat%3Fx%3D1/bundle", search: "" });
  });

  it("answers the parsed body, nothing for 204, and fails on a success body that is not JSON", async () => {
    expect(await client().get("/shifts?status=active")).toMatchObject({ items: [{ id: "s-1" }] });
    bo.control.fault({ path: "/station/heartbeat", status: 204, times: 1 });
    expect(await client().post("/station/heartbeat")).toBeUndefined();
    bo.control.fault({ path: "/station/heartbeat", malformed: true });
    expect(await failure(client().post("/station/heartbeat"))).toBeInstanceOf(SyntaxError);
  });
});

describe("refused answers", () => {
  const long = "x".repeat(257);
  const code256 = "C".repeat(256);
  it.each([
    ["a JSON {message, code}", { status: 409, body: { message: "Shift closed", code: "SHIFT_CLOSED" } }, 409, "Shift closed", "SHIFT_CLOSED"],
    ["an HTML 502", { status: 502, html: true }, 502, "Bad Gateway", undefined],
    ["an empty status text", { status: 502, statusText: "", html: true }, 502, "HTTP 502", undefined],
    ["an empty message", { status: 400, body: { message: "", code: "X" } }, 400, "Bad Request", "X"],
    ["a 257-character message and a 256-character code", { status: 422, body: { message: long, code: code256 } }, 422, "Unprocessable Entity", code256],
    ["a non-text code", { status: 403, body: { message: "No", code: 7 } }, 403, "No", undefined],
    ["an array body", { status: 500, body: ["message"] }, 500, "Internal Server Error", undefined],
    ["a malformed body", { status: 503, malformed: true }, 503, "Service Unavailable", undefined],
  ])("%s", async (_name, rule, status, message, code) => {
    bo.control.fault({ path: "/shifts", ...rule });
    const seen = reachability();
    const err = await failure(client(seen).get("/shifts"));
    expect(err).toBeInstanceOf(StationApiError);
    const apiErr = err as StationApiError;
    expect({ name: apiErr.name, status: apiErr.status, message: apiErr.message, code: apiErr.code }).toEqual({ name: "StationApiError", status, message, code });
    expect("code" in apiErr).toBe(code !== undefined);
    expect(seen.states).toEqual(["reachable"]);
  });

  it("a hang past the time-out fails with the abort error and reports unreachable", async () => {
    bo.control.fault({ path: "/shifts", hang: true });
    const seen = reachability();
    const err = await failure(client({ ...seen, timeoutMs: 50 }).get("/shifts"));
    expect(err).toMatchObject({ name: "TimeoutError" });
    expect(seen.states).toEqual(["unreachable"]);
  });

  it("the caller's abort signal ends the call, also when aborted before", async () => {
    const aborted = AbortSignal.abort();
    expect(await failure(client().whoami(aborted))).toMatchObject({ name: "AbortError" });
    expect(bo.control.requests()).toEqual([]);
  });
});

describe("reachability", () => {
  it("an earlier call that fails after a later one was answered stays silent", async () => {
    bo.control.fault({ path: "/station/heartbeat", hang: true });
    const seen = reachability();
    const api = client(seen);
    const first = failure(api.post("/station/heartbeat"));
    await bo.control.waitForRequest({ path: "/station/heartbeat", outcome: "hung" });
    await api.get("/shifts");
    bo.control.dropHung();
    expect(await first).toBeInstanceOf(TypeError);
    expect(seen.states).toEqual(["reachable"]);
  });

  it("a display-only call never reports unreachable and reports reachable while it is the latest", async () => {
    // Only the client's deadline timer is driven by hand: the first call
    // times out once the server holds it, the second may take as long as the
    // machine needs to be answered.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const seen = reachability();
      const api = client({ ...seen, timeoutMs: 50 });
      bo.control.fault({ path: "/shifts/s-1/progress", hang: true, times: 1 });
      const timedOut = failure(api.get("/shifts/s-1/progress", true));
      await bo.control.waitForRequest({ path: "/shifts/s-1/progress", outcome: "hung" });
      await vi.advanceTimersByTimeAsync(50);
      expect(await timedOut).toMatchObject({ name: "TimeoutError" });
      expect(seen.states).toEqual([]);
      await failure(api.get("/shifts/s-1/progress", true));
      expect(seen.states).toEqual(["reachable"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a display-only answer after a newer counted call began stays silent", async () => {
    bo.control.fault({ path: "/station/heartbeat", hang: true });
    const seen = reachability();
    const api = client(seen);
    await api.get("/shifts"); // the display-only call below takes this call's number
    bo.control.fault({ path: "/shifts/s-1/progress", hang: true, times: 1 });
    const display = failure(api.get("/shifts/s-1/progress", true));
    await bo.control.waitForRequest({ path: "/shifts/s-1/progress", outcome: "hung" });
    const counted = failure(api.post("/station/heartbeat"));
    await bo.control.waitForRequest({ path: "/station/heartbeat", outcome: "hung" });
    bo.control.dropHung();
    await Promise.all([display, counted]);
    expect(seen.states).toEqual(["reachable", "unreachable"]);
  });
});

describe("revoked credential", () => {
  it("retires the key once, even for concurrent refusals, and sends nothing more with it", async () => {
    const generation = createCredentialGeneration(KEY);
    const rejected: CredentialRejectedEvent[] = [];
    const api = client({ credentialBoundary: { machineId: "m-1", generation, onCredentialRejected: (e) => rejected.push(e) } });
    bo.control.revokeDevice(DEVICE);
    const errors = await Promise.all([failure(api.get("/shifts")), failure(api.post("/station/heartbeat")), failure(api.download("/shifts"))]);
    for (const err of errors) expect(isCredentialRevoked(err)).toBe(true);
    expect(rejected).toEqual([{ machineId: "m-1", generation }]);
    expect(generation.sealed).toBe(true);

    const sent = bo.control.requests().length;
    for (const call of [api.get("/shifts"), api.post("/x"), api.download("/y"), api.whoami()]) {
      await expect(call).rejects.toThrow("station credential generation is sealed");
    }
    expect(bo.control.requests()).toHaveLength(sent);
  });

  it.each([
    ["another code", { code: "STATION_CREDENTIAL_INVALID" }],
    ["no code", {}],
  ])("a 401 with %s retires nothing", async (_name, extra) => {
    bo.control.fault({ path: "/shifts", status: 401, body: { message: "no", ...extra } });
    const generation = createCredentialGeneration(KEY);
    const onCredentialRejected = vi.fn();
    const err = await failure(client({ credentialBoundary: { machineId: "m-1", generation, onCredentialRejected } }).get("/shifts"));
    expect(err).toMatchObject({ status: 401 });
    expect(isCredentialRevoked(err)).toBe(false);
    expect(generation.sealed).toBe(false);
    expect(onCredentialRejected).not.toHaveBeenCalled();
  });
});

describe("whoami", () => {
  const paths = () => bo.control.requests().map((e) => `${e.method} ${e.path}${e.search}`);

  it("uses the heartbeat when the server has it", async () => {
    const seen = reachability();
    expect(await client(seen).whoami()).toEqual({ ok: true });
    expect(paths()).toEqual(["POST /station/heartbeat"]);
    expect(seen.states).toEqual(["reachable"]);
  });

  it.each([
    ["404", { status: 404, body: { message: "Not found" } }],
    ["405", { status: 405 }],
    ["a network failure", { drop: "before" as const }],
  ])("falls back to the active shifts on %s", async (_name, rule) => {
    bo.control.fault({ path: "/station/heartbeat", ...rule });
    const seen = reachability();
    expect(await client(seen).whoami()).toEqual({ ok: true });
    expect(paths()).toEqual(["POST /station/heartbeat", "GET /shifts?status=active"]);
    expect(seen.states.at(-1)).toBe("reachable");
    expect(seen.states).not.toContain("unreachable");
  });

  it("fails on a 500 from the heartbeat without the fallback", async () => {
    bo.control.fault({ path: "/station/heartbeat", status: 500 });
    expect(await failure(client().whoami())).toMatchObject({ status: 500 });
    expect(paths()).toEqual(["POST /station/heartbeat"]);
  });

  it("fails when the fallback fails, reporting unreachable once", async () => {
    bo.control.fault({ path: "/station/heartbeat", drop: "before" });
    bo.control.fault({ path: "/shifts", drop: "before" });
    const seen = reachability();
    expect(await failure(client(seen).whoami())).toBeInstanceOf(TypeError);
    expect(seen.states).toEqual(["unreachable"]);
  });
});

describe("postWithoutCredential", () => {
  it("posts the JSON body without key or cookies and answers the raw response", async () => {
    const res = await postWithoutCredential(`${bo.url}/`, "/station/pair", { code: "00000000" });
    expect(res.status).toBe(400);
    expect(await res.json()).toMatchObject({ code: "PAIR_INVALID" });
    const [entry] = bo.control.requests();
    expect(entry!.body).toBe('{"code":"00000000"}');
    expect(entry!.headers).toMatchObject({ "content-type": "application/json", "x-station-capabilities": CAPABILITIES });
    expect(entry!.headers["x-api-key"]).toBeUndefined();
    expect(entry!.headers.cookie).toBeUndefined();
  });

  it("gives up after the time-out", async () => {
    bo.control.fault({ path: "/station/pair", hang: true });
    expect(await failure(postWithoutCredential(bo.url, "/station/pair", {}, undefined, { timeoutMs: 50 }))).toMatchObject({ name: "TimeoutError" });
  });
});

describe("normalizeStationOrigin", () => {
  it.each([
    ["https://api.example.com/path?q=1", "https://api.example.com"],
    ["http://127.0.0.1:8080/", "http://127.0.0.1:8080"],
    ["HTTPS://Example.COM:443/x", "https://example.com"],
  ])("%s gives %s", (input, origin) => {
    expect(normalizeStationOrigin(input)).toBe(origin);
  });

  it.each(["ftp://example.com", "https://user@example.com", "https://:pw@example.com", "not a url", ""])("%s is refused", (input) => {
    expect(() => normalizeStationOrigin(input)).toThrow("Invalid station origin");
  });
});
