import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { API_KEY, TENANT, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const topUp = (shiftId: string, key: string | null = API_KEY) =>
  fetch(`${bo.url}/shifts/${encodeURIComponent(shiftId)}/sscc/top-up`, { method: "POST", headers: key === null ? {} : { "x-api-key": key } });

const answer = async (shiftId: string) => {
  const res = await topUp(shiftId);
  return { status: res.status, body: (await res.json()) as any };
};

const control = (method: string, path: string, body?: unknown) =>
  fetch(`${bo.url}/__control${path}`, {
    method,
    headers: { "x-control-token": bo.controlToken },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });

const block = (fromSerial: number, toSerial: number) => ({ issuerPrefix: "4607001234", extensionDigit: 0, fromSerial, toSerial, consumedThroughSerial: null });

describe("SSCC top-up", () => {
  it.each([
    ["without a key", "s-active", null, 401, "STATION_CREDENTIAL_REQUIRED"],
    ["for an unknown shift", "s-none", API_KEY, 404, "SHIFT_NOT_FOUND"],
    ["for a shift without an offer", "s-active", API_KEY, 404, "SSCC_TOP_UP_UNAVAILABLE"],
  ])("refuses a call %s", async (_name, shiftId, key, status, code) => {
    const res = await topUp(shiftId, key);
    expect(res.status).toBe(status);
    expect(await res.json()).toMatchObject({ code });
  });

  it("refuses a shift of another tenant as unknown", async () => {
    await bo.control.seed({
      tenants: [{ id: "t-other", organizationName: "Other" }],
      shifts: [{ id: "s-foreign", tenantId: "t-other", productId: "p-1", status: "active" }],
    });
    bo.control.sscc.offer("s-foreign", { issuerPrefix: "4607001234" });
    expect((await answer("s-foreign")).status).toBe(404);
    expect(bo.control.sscc.view("s-foreign")!.blocks).toEqual([]);
  });

  it("hands out one more block per call and answers every block the shift holds, with the issuer problem", async () => {
    bo.control.sscc.offer("s-active", { issuerPrefix: "4607001234", blockSize: 500, issuerProblem: "org_gln_missing" });
    expect(await answer("s-active")).toEqual({ status: 200, body: { blocks: [block(0, 499)], revokedFrom: [], issuerProblem: "org_gln_missing" } });
    expect((await answer("s-active")).body.blocks).toEqual([block(0, 499), block(500, 999)]);
  });

  it("lists a revoked block among the revocations and no longer among the blocks", async () => {
    bo.control.sscc.offer("s-active", { issuerPrefix: "4607001234", blockSize: 10, nextSerial: 100 });
    await answer("s-active");
    await answer("s-active");
    bo.control.shifts.revokeSsccBlock("4607001234", 0, 100);
    expect((await answer("s-active")).body).toEqual({ blocks: [block(110, 119), block(120, 129)], revokedFrom: [100], issuerProblem: null });
    expect(bo.control.sscc.view("s-active")!.revoked).toEqual([block(100, 109)]);
  });

  it("shares the world's blocks: never overlaps a block already given for the prefix, answers only the shift's own", async () => {
    bo.control.shifts.addSsccBlock({ tenantId: TENANT, shiftId: "s-planned", issuerPrefix: "4607001234", extensionDigit: 0, fromSerial: 0, toSerial: 1999 });
    bo.control.shifts.addSsccBlock({ tenantId: TENANT, shiftId: "s-active", issuerPrefix: "4607001234", extensionDigit: 1, fromSerial: 0, toSerial: 99 });
    bo.control.sscc.offer("s-active", { issuerPrefix: "4607001234", blockSize: 100 });
    expect((await answer("s-active")).body.blocks).toEqual([block(2000, 2099)]);
    expect(bo.control.state.ssccBlocks.filter((b) => b.shiftId === "s-active" && b.extensionDigit === 0)).toHaveLength(1);
  });

  it("never hands out a serial beyond the prefix's capacity and stops giving blocks once it is used up", async () => {
    // A 12-digit prefix leaves four digits: serials 0 to 9999.
    bo.control.sscc.offer("s-active", { issuerPrefix: "460700123456", blockSize: 30, nextSerial: 9980 });
    const first = await answer("s-active");
    expect(first.body.blocks.map((b: any) => [b.fromSerial, b.toSerial])).toEqual([[9980, 9999]]);
    const second = await answer("s-active");
    expect(second.body.blocks).toHaveLength(1);
  });

  it.each([
    ["not-found", undefined, 404],
    ["server-error", undefined, 500],
    ["server-error", 503, 503],
  ] as const)("answers a scripted %s (%s) once, then normally again", async (kind, status, expected) => {
    bo.control.sscc.offer("s-active", { issuerPrefix: "4607001234" });
    bo.control.sscc.script("s-active", { kind, ...(status === undefined ? {} : { status }) });
    expect((await answer("s-active")).status).toBe(expected);
    expect((await answer("s-active")).status).toBe(200);
    // The scripted answer handed out nothing.
    expect(bo.control.sscc.view("s-active")!.blocks).toEqual([block(0, 999)]);
  });

  it("answers a malformed top-up and a block beyond the prefix's capacity as many times as scripted", async () => {
    bo.control.sscc.offer("s-active", { issuerPrefix: "460700123456" });
    bo.control.sscc.script("s-active", { kind: "malformed", times: 2 });
    bo.control.sscc.script("s-active", { kind: "beyond-capacity" });
    for (let i = 0; i < 2; i++) {
      const malformed = await answer("s-active");
      expect(malformed.status).toBe(200);
      expect(Array.isArray(malformed.body.blocks)).toBe(false);
    }
    const beyond = await answer("s-active");
    expect(beyond.body.blocks).toEqual([{ issuerPrefix: "460700123456", extensionDigit: 0, fromSerial: 9995, toSerial: 10004, consumedThroughSerial: null }]);
    expect((await answer("s-active")).body.blocks).toEqual([{ ...block(0, 999), issuerPrefix: "460700123456" }]);
  });

  it.each([
    [{ issuerPrefix: "46070" + "x" }, "an issuer prefix is 4 to 12 digits"],
    [{ issuerPrefix: "1234567890123" }, "an issuer prefix is 4 to 12 digits"],
    [{ issuerPrefix: "4607001234", blockSize: 0 }, "a block size"],
    [{ issuerPrefix: "4607001234", nextSerial: -1 }, "a first serial"],
    [{ issuerPrefix: "4607001234", issuerProblem: "other" as never }, "an issuer problem"],
  ])("refuses the offer %j", (offer, message) => {
    expect(() => bo.control.sscc.offer("s-active", offer)).toThrow(message);
    expect(bo.control.sscc.view("s-active")).toBeNull();
  });

  it("is forgotten by a reset", async () => {
    bo.control.sscc.offer("s-active", { issuerPrefix: "4607001234" });
    bo.control.sscc.script("s-active", { kind: "not-found" });
    await bo.control.reset(testSeed());
    expect(bo.control.sscc.view("s-active")).toBeNull();
    expect((await answer("s-active")).body.code).toBe("SSCC_TOP_UP_UNAVAILABLE");
  });
});

describe("SSCC control over HTTP", () => {
  it("offers, scripts, revokes and shows a shift's blocks", async () => {
    expect((await control("POST", "/sscc-top-up/offer", { shiftId: "s-active", issuerPrefix: "4607001234", blockSize: 5 })).status).toBe(200);
    await answer("s-active");
    expect((await control("POST", "/sscc-top-up/answers", { shiftId: "s-active", kind: "server-error", status: 502 })).status).toBe(200);
    expect((await answer("s-active")).status).toBe(502);
    expect((await control("POST", "/sscc/revoke", { issuerPrefix: "4607001234", extensionDigit: 0, fromSerial: 0 })).status).toBe(200);
    const view = (await (await control("GET", "/sscc-top-up?shiftId=s-active")).json()) as any;
    expect(view).toMatchObject({ offer: { issuerPrefix: "4607001234", blockSize: 5, nextSerial: 5 }, blocks: [], revoked: [block(0, 4)] });
  });

  it.each([
    ["POST", "/sscc-top-up/offer", { shiftId: "s-active", issuerPrefix: 42 }, 400],
    ["POST", "/sscc-top-up/answers", { shiftId: "s-active", kind: "explode" }, 400],
    ["POST", "/sscc-top-up/answers", { shiftId: "s-active", kind: "server-error", status: 200 }, 400],
    ["POST", "/sscc-top-up/answers", { shiftId: "s-active", kind: "malformed", times: 0 }, 400],
    ["GET", "/sscc-top-up?shiftId=s-none", undefined, 404],
    ["POST", "/sscc-top-up/nothing", {}, 404],
  ])("%s %s %j answers %i", async (method, path, body, status) => {
    expect((await control(method, path, body)).status).toBe(status);
  });

  it("needs the control token", async () => {
    const res = await fetch(`${bo.url}/__control/sscc-top-up/offer`, { method: "POST", body: JSON.stringify({ shiftId: "s-active", issuerPrefix: "4607001234" }) });
    expect(res.status).toBe(403);
    expect(bo.control.sscc.view("s-active")).toBeNull();
  });
});
