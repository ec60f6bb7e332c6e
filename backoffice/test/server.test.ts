import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { pbkdf2Sync } from "node:crypto";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { Router } from "../src/http.js";
import { API_KEY, DEVICE, OTHER_DEVICE, OTHER_KEY, TENANT, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const station = (path: string, init: RequestInit & { key?: string | null } = {}) => {
  const headers = new Headers(init.headers);
  if (init.key !== null) headers.set("x-api-key", init.key ?? API_KEY);
  return fetch(bo.url + path, { ...init, headers });
};

describe("authentication", () => {
  it.each([
    ["no key", null, 401, "STATION_CREDENTIAL_REQUIRED"],
    ["an unknown key", "nope", 401, "STATION_CREDENTIAL_INVALID"],
    ["a valid key", API_KEY, 200, undefined],
  ])("heartbeat with %s", async (_name, key, status, code) => {
    const res = await station("/station/heartbeat", { method: "POST", key });
    expect(res.status).toBe(status);
    const body = await res.json();
    if (code) expect(body).toEqual({ message: expect.any(String), code });
    else expect(body).toMatchObject({ ok: true, deviceId: DEVICE });
  });

  it("a revoked key is refused with the revocation code; other devices keep working", async () => {
    bo.control.revokeDevice(DEVICE);
    const res = await station("/station/heartbeat", { method: "POST" });
    expect(res.status).toBe(401);
    expect(await res.json()).toMatchObject({ code: "STATION_CREDENTIAL_REVOKED" });
    expect((await station("/station/heartbeat", { method: "POST", key: OTHER_KEY })).status).toBe(200);
  });

  it("keeps device keys only as digests", () => {
    const stored = JSON.stringify([...bo.control.state.devices.values()]);
    expect(stored).not.toContain(API_KEY);
  });
});

describe("routing", () => {
  it("answers 404 for an unknown path and 405 with Allow for a known path and another method", async () => {
    const missing = await station("/no/such/route");
    expect(missing.status).toBe(404);
    const wrong = await station("/station/heartbeat");
    expect(wrong.status).toBe(405);
    expect(wrong.headers.get("allow")).toBe("POST");
  });

  it("refuses a body that is not JSON with 400", async () => {
    const res = await station("/station/pair", { method: "POST", body: "{", key: null });
    expect(res.status).toBe(400);
  });

  it.each([
    ["/shifts/:id/open", "/shifts/abc/open", { id: "abc" }],
    ["/shifts/:id/open", "/shifts/a%2Fb/open", { id: "a/b" }],
    ["/shifts/:id/open", "/shifts//open", null],
    ["/shifts/:id/open", "/shifts/a/b/open", null],
    ["/shifts/:id/open", "/shifts/%E0%A4%A/open", null],
  ])("pattern %s against %s", (pattern, path, params) => {
    const router = new Router();
    router.add("POST", pattern, () => ({}));
    const found = router.match("POST", path);
    expect("route" in found ? found.params : null).toEqual(params);
  });
});

describe("shifts", () => {
  it.each([
    ["", ["s-active", "s-planned"]],
    ["?status=active", ["s-active"]],
    ["?status=closed", []],
  ])("GET /shifts%s", async (query, ids) => {
    const res = await station(`/shifts${query}`);
    expect(res.status).toBe(200);
    const body = (await res.json()) as { items: Array<{ id: string; mode: string; status: string }> };
    expect(body.items.map((s) => s.id)).toEqual(ids);
    for (const s of body.items) expect(s).toMatchObject({ mode: expect.any(String), status: expect.any(String) });
  });
});

describe("CORS", () => {
  const preflight = (origin: string, headers: string) =>
    fetch(bo.url + "/station/heartbeat", {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": headers },
    });

  it.each([
    ["dorvane://localhost", "content-type,x-api-key,x-station-capabilities", 204],
    ["http://127.0.0.1:5173", "content-type,x-station-capabilities", 204],
    ["http://localhost:41234", "x-api-key", 204],
    ["https://evil.example", "content-type", 403],
    ["http://127.0.0.1.evil.example", "content-type", 403],
    ["dorvane://localhost", "content-type,authorization", 403],
  ])("preflight from %s asking %s", async (origin, headers, status) => {
    const res = await preflight(origin, headers);
    expect(res.status).toBe(status);
    if (status === 204) {
      expect(res.headers.get("access-control-allow-origin")).toBe(origin);
      expect(res.headers.get("access-control-allow-headers")).toBe("content-type, x-api-key, x-station-capabilities");
      expect(res.headers.get("access-control-allow-methods")).toContain("POST");
    } else {
      expect(res.headers.get("access-control-allow-origin")).toBeNull();
    }
  });

  it("answers a preflight even when the route is scripted to fail, and logs it", async () => {
    bo.control.fault({ path: "/station/heartbeat", status: 500 });
    expect((await preflight("dorvane://localhost", "x-api-key")).status).toBe(204);
    expect(bo.control.requests({ method: "OPTIONS" })[0]).toMatchObject({ outcome: "preflight", status: 204 });
  });

  it("names the allowed origin on actual answers, including refusals and scripted faults", async () => {
    bo.control.fault({ path: "/shifts", status: 503, body: { message: "down" } });
    for (const path of ["/station/operators", "/shifts", "/nowhere"]) {
      const res = await station(path, { headers: { Origin: "dorvane://localhost" } });
      expect(res.headers.get("access-control-allow-origin")).toBe("dorvane://localhost");
    }
    const foreign = await station("/station/operators", { headers: { Origin: "https://evil.example" } });
    expect(foreign.headers.get("access-control-allow-origin")).toBeNull();
  });
});

describe("scripted faults", () => {
  it.each([
    [{ status: 409, body: { message: "Update", code: "STATION_UPDATE_REQUIRED" } }, 409, "application/json", '{"message":"Update","code":"STATION_UPDATE_REQUIRED"}'],
    [{ status: 502, html: true }, 502, "text/html", "<html>"],
    [{ malformed: true }, 200, "application/json", '{"message": "unterminated'],
    [{ status: 204 }, 204, null, ""],
  ])("%j answers instead of the route", async (rule, status, type, text) => {
    bo.control.fault({ path: "/station/heartbeat", ...rule });
    const res = await station("/station/heartbeat", { method: "POST" });
    expect(res.status).toBe(status);
    if (type) expect(res.headers.get("content-type")).toContain(type);
    expect(await res.text()).toContain(text);
  });

  it("sends a status line without a reason phrase when told to", async () => {
    bo.control.fault({ path: "/shifts", status: 502, statusText: "" });
    const res = await station("/shifts");
    expect(res.status).toBe(502);
    expect(res.statusText).toBe("");
  });

  it("matches method, route pattern and query, and wears out after `times`", async () => {
    bo.control.fault({ method: "GET", path: "/shifts", query: "?status=active", status: 500, times: 1 });
    expect((await station("/shifts")).status).toBe(200);
    expect((await station("/shifts?status=active")).status).toBe(500);
    expect((await station("/shifts?status=active")).status).toBe(200);
  });

  it("drops the answer before or after the route applied its effects", async () => {
    const pair = () => fetch(bo.url + "/station/pair", { method: "POST", body: JSON.stringify({ code: "12345678" }) });
    bo.control.fault({ path: "/station/pair", drop: "before", times: 1 });
    await expect(pair()).rejects.toThrow();
    expect(bo.control.state.pairingCodes.get("12345678")!.redeemed).toBe(false);

    bo.control.fault({ path: "/station/pair", drop: "after", times: 1 });
    await expect(pair()).rejects.toThrow();
    expect(bo.control.state.pairingCodes.get("12345678")!.redeemed).toBe(true);
    expect(bo.control.requests({ path: "/station/pair" }).map((e) => e.outcome)).toEqual(["dropped", "dropped"]);
  });

  it("hangs until the client gives up, and close() ends hung connections", async () => {
    bo.control.fault({ path: "/station/heartbeat", hang: true });
    const abort = new AbortController();
    const call = station("/station/heartbeat", { method: "POST", signal: abort.signal });
    await bo.control.waitForRequest({ path: "/station/heartbeat", outcome: "hung" });
    abort.abort();
    await expect(call).rejects.toThrow(/abort/i);

    bo.control.clearRequests();
    const dropped = station("/station/heartbeat", { method: "POST" });
    await bo.control.waitForRequest({ path: "/station/heartbeat", outcome: "hung" });
    expect(bo.control.dropHung()).toBeGreaterThanOrEqual(1);
    await expect(dropped).rejects.toThrow(TypeError);

    const other = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
    other.control.fault({ path: "/station/heartbeat", hang: true });
    const hung = fetch(other.url + "/station/heartbeat", { method: "POST", headers: { "x-api-key": API_KEY } });
    await other.control.waitForRequest({ path: "/station/heartbeat", outcome: "hung" });
    await other.close();
    await expect(hung).rejects.toThrow();
  });
});

describe("request log", () => {
  it("keeps method, path, query, headers and body of each request", async () => {
    await station("/shifts?status=active", { headers: { "x-station-capabilities": "a,b" } });
    await fetch(bo.url + "/station/pair", { method: "POST", body: '{"code":"00000000"}' });
    const [first, second] = bo.control.requests();
    expect(first).toMatchObject({ method: "GET", path: "/shifts", search: "?status=active", status: 200, outcome: "answered" });
    expect(first!.headers).toMatchObject({ "x-api-key": API_KEY, "x-station-capabilities": "a,b" });
    expect(second).toMatchObject({ method: "POST", path: "/station/pair", body: '{"code":"00000000"}', status: 400 });
  });
});

describe("waiting for a request", () => {
  it("gives up on a request that never comes, naming the filter and the requests that did come, also under fake timers", async () => {
    bo.control.clearRequests();
    await station("/shifts?status=active");
    vi.useFakeTimers();
    try {
      await expect(bo.control.waitForRequest({ method: "POST", path: "/station/scans" }, 50)).rejects.toThrow(
        'waited 50 ms for a request {"method":"POST","path":"/station/scans"}; the server received 1, the last: GET /shifts answered 200',
      );
    } finally {
      vi.useRealTimers();
    }
    // A wait that is answered in time resolves with the request.
    const later = bo.control.waitForRequest({ method: "POST", path: "/station/heartbeat" });
    await station("/station/heartbeat", { method: "POST" });
    expect(await later).toMatchObject({ method: "POST", path: "/station/heartbeat", status: 200 });
  });
});

describe("server time", () => {
  it("a frozen clock shows in the Date header and the heartbeat", async () => {
    bo.control.setTime("2030-01-02T03:04:05.000Z", { frozen: true });
    const res = await station("/station/heartbeat", { method: "POST" });
    expect(res.headers.get("date")).toBe("Wed, 02 Jan 2030 03:04:05 GMT");
    expect(await res.json()).toMatchObject({ serverTime: "2030-01-02T03:04:05.000Z" });
    bo.control.advanceTime(60_000);
    expect(new Date(bo.control.now()).toISOString()).toBe("2030-01-02T03:05:05.000Z");
    bo.control.setTime(Date.now());
  });
});

describe("pairing", () => {
  const pair = (code: unknown) => fetch(bo.url + "/station/pair", { method: "POST", body: JSON.stringify({ code }) });
  const recover = (body: unknown) => fetch(bo.url + "/station/pair/recovery", { method: "POST", body: JSON.stringify(body) });
  const recoveryOwner = { tenantId: TENANT, deviceId: DEVICE, kind: "station" };

  it("redeems a code once and hands out a working key with the tenant's roster", async () => {
    const res = await pair("12345678");
    expect(res.status).toBe(200);
    const body = (await res.json()) as any;
    expect(body.device).toEqual({
      id: expect.any(String),
      name: "New station",
      tenantId: TENANT,
      organizationName: "Test Org",
      line: { id: "line-1", name: "Line A" },
    });
    expect(body.credential).toEqual({ apiKey: expect.any(String), serverUrl: bo.url });
    expect(body.operators).toEqual([
      { operatorId: "op-1", name: "Ivan", login: "007", role: "operator", pinHash: expect.any(String), badgeHash: null, active: true },
    ]);
    const hb = await station("/station/heartbeat", { method: "POST", key: body.credential.apiKey });
    expect(await hb.json()).toMatchObject({ ok: true, deviceId: body.device.id });

    const again = await pair("12345678");
    expect(again.status).toBe(400);
    expect(await again.json()).toMatchObject({ code: "PAIR_INVALID" });
  });

  it.each([
    ["not eight digits", "1234", {}, "PAIR_INVALID"],
    ["unknown", "87654321", {}, "PAIR_INVALID"],
    ["expired by the server clock", "11112222", { expiresAt: Date.parse("2030-01-01T00:00:00Z") }, "PAIR_EXPIRED"],
    ["locked", "11112222", { locked: true }, "PAIR_LOCKED"],
  ])("a code that is %s is refused", async (_name, code, extra, expected) => {
    bo.control.issuePairingCode({ code: "11112222", tenantId: TENANT, ...extra });
    bo.control.setTime("2030-06-01T00:00:00Z");
    const res = await pair(code);
    expect(res.status).toBeGreaterThanOrEqual(400);
    expect(await res.json()).toMatchObject({ code: expected });
    bo.control.setTime(Date.now());
  });

  it("refuses every pairing call with PAIR_RATE_LIMITED after five wrong codes, until the window passes", async () => {
    bo.control.setTime("2030-06-01T00:00:00Z", { frozen: true });
    for (const code of ["00000001", "00000002", "1234", "00000003", "00000004"]) {
      expect(await (await pair(code)).json()).toMatchObject({ code: "PAIR_INVALID" });
    }
    for (const refused of [pair("12345678"), recover({ version: 1, code: "12345678", expected: recoveryOwner })]) {
      const res = await refused;
      expect(res.status).toBe(429);
      expect(await res.json()).toMatchObject({ code: "PAIR_RATE_LIMITED" });
    }
    expect(bo.control.state.pairingCodes.get("12345678")!.redeemed).toBe(false);

    bo.control.advanceTime(15 * 60_000);
    expect((await pair("12345678")).status).toBe(200);
    bo.control.setTime(Date.now());
  });

  it("counts only wrong codes: locked and expired codes do not lead to the limit", async () => {
    bo.control.issuePairingCode({ code: "11112222", tenantId: TENANT, locked: true });
    for (let i = 0; i < 6; i++) expect(await (await pair("11112222")).json()).toMatchObject({ code: "PAIR_LOCKED" });
    expect((await pair("12345678")).status).toBe(200);
  });

  it("gives PIN hashes in the station's pbkdf2 format, matching the seeded PIN", () => {
    const [op] = bo.control.state.operators;
    const [scheme, digest, iterations, salt, hash] = op!.pinHash.split("$");
    expect([scheme, digest, iterations]).toEqual(["pbkdf2", "sha256", "10000"]);
    expect(Buffer.from(salt!, "base64")).toHaveLength(16);
    const derived = pbkdf2Sync("1234", Buffer.from(salt!, "base64"), 10_000, 32, "sha256");
    expect(derived.toString("base64")).toBe(hash);
  });
});

describe("control over HTTP", () => {
  it("needs the control token and then scripts faults and reads the log", async () => {
    const denied = await fetch(bo.url + "/__control/faults", { method: "POST", body: "{}" });
    expect(denied.status).toBe(403);
    const headers = { "x-control-token": bo.controlToken };
    const added = await fetch(bo.url + "/__control/faults", {
      method: "POST",
      headers,
      body: JSON.stringify({ path: "/station/heartbeat", status: 404 }),
    });
    expect(await added.json()).toEqual({ id: expect.any(Number) });
    expect((await station("/station/heartbeat", { method: "POST" })).status).toBe(404);
    const log = (await (await fetch(bo.url + "/__control/requests?path=/station/heartbeat", { headers })).json()) as any;
    expect(log.items).toHaveLength(1);
    expect(bo.control.requests({ path: "/__control/faults" })).toEqual([]);
  });
});

describe("station identity", () => {
  it.each([
    ["a device on a line", DEVICE, { id: "line-1", name: "Line A" }],
    ["a device without a line", "device-3", null],
  ])("answers %s with exactly the members a bare-key enrolment is completed from", async (_name, deviceId, line) => {
    await bo.control.seed({ devices: [{ id: "device-3", tenantId: TENANT, name: "Station 3", lineId: null, apiKey: "key-of-device-3" }] });
    const key = deviceId === DEVICE ? API_KEY : "key-of-device-3";
    const res = await station("/station/identity", { key });
    expect(res.status).toBe(200);
    expect(await res.json()).toEqual({
      device: { id: deviceId, name: deviceId === DEVICE ? "Station 1" : "Station 3", tenantId: TENANT, organizationName: "Test Org", line },
    });
  });

  it("refuses a revoked key with the revocation code", async () => {
    bo.control.revokeDevice(DEVICE);
    const res = await station("/station/identity");
    expect(res.status).toBe(401);
    expect(await res.json()).toMatchObject({ code: "STATION_CREDENTIAL_REVOKED" });
  });

  it.each([
    ["a key no device holds", "key-of-nobody", "STATION_CREDENTIAL_INVALID"],
    ["no key", null, "STATION_CREDENTIAL_REQUIRED"],
  ])("refuses %s without revoking anything", async (_name, key, code) => {
    const res = await station("/station/identity", { key });
    expect(res.status).toBe(401);
    expect(await res.json()).toMatchObject({ code });
    expect((await station("/station/identity")).status).toBe(200);
  });
});

describe("recovery pairing", () => {
  const expected = { tenantId: TENANT, deviceId: DEVICE, kind: "station" };
  const recover = (body: unknown) => fetch(bo.url + "/station/pair/recovery", { method: "POST", body: JSON.stringify(body) });

  it("gives the device its identity back under a fresh key that replaces the old one, once", async () => {
    bo.control.issuePairingCode({ code: "55556666", tenantId: TENANT, deviceId: DEVICE });
    bo.control.revokeDevice(DEVICE);
    const res = await recover({ version: 1, code: "55556666", expected });
    expect(res.status).toBe(200);
    const body = (await res.json()) as any;
    expect(Object.keys(body).sort()).toEqual(["credential", "device", "operators", "version"]);
    expect(body.version).toBe(1);
    expect(body.device).toEqual({
      id: DEVICE,
      name: "Station 1",
      kind: "station",
      tenantId: TENANT,
      organizationName: "Test Org",
      line: { id: "line-1", name: "Line A" },
    });
    expect(body.credential).toEqual({ apiKey: expect.any(String), serverUrl: bo.url });
    expect(body.operators).toHaveLength(1);
    expect((await station("/station/heartbeat", { method: "POST", key: body.credential.apiKey })).status).toBe(200);
    expect((await station("/station/heartbeat", { method: "POST" })).status).toBe(401);
    const again = await recover({ version: 1, code: "55556666", expected });
    expect(await again.json()).toMatchObject({ code: "PAIR_INVALID" });
  });

  it.each([
    ["a code made for a new device", { deviceId: null }, expected, 409, "PAIR_RECOVERY_MISMATCH"],
    ["a code made for another device", { deviceId: OTHER_DEVICE }, expected, 409, "PAIR_RECOVERY_MISMATCH"],
    ["another expected tenant", { deviceId: DEVICE }, { ...expected, tenantId: "tenant-2" }, 409, "PAIR_RECOVERY_MISMATCH"],
    ["a locked code", { deviceId: DEVICE, locked: true }, expected, 423, "PAIR_LOCKED"],
    ["no expected owner", { deviceId: DEVICE }, undefined, 400, "BAD_REQUEST"],
  ])("refuses %s and keeps the device's key", async (_name, codeExtra, owner, status, code) => {
    bo.control.issuePairingCode({ code: "55556666", tenantId: TENANT, ...codeExtra });
    const res = await recover({ version: 1, code: "55556666", expected: owner });
    expect(res.status).toBe(status);
    expect(await res.json()).toMatchObject({ code });
    expect((await station("/station/heartbeat", { method: "POST" })).status).toBe(200);
  });
});
