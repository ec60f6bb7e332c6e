import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { API_KEY, DEVICE, OTHER_KEY, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const post = (path: string, body: unknown, key: string | null = API_KEY) =>
  fetch(`${bo.url}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...(key === null ? {} : { "x-api-key": key }) },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });

const answer = async (path: string, body: unknown, key: string | null = API_KEY) => {
  const res = await post(path, body, key);
  return { status: res.status, body: (await res.json()) as any };
};

const scan = (n: number) => ({
  shiftId: "s-active",
  terminalId: "term-1",
  raw: `raw-${n}`,
  verdict: "ok",
  scannedAt: `2026-03-01T08:00:${String(n).padStart(2, "0")}.000Z`,
  code: null,
  boxId: null,
  operatorId: "op-1",
});

const batch = (batchId: string, items = [scan(1), scan(2)], extra: Record<string, unknown> = {}) => ({
  batchId,
  items,
  boxes: [],
  exceptions: [],
  pallets: [],
  palletExceptions: [],
  serialsLeft: 0,
  ...extra,
});

const closure = (eventId: string, shiftId = "s-active") => ({
  eventId,
  shiftId,
  operatorId: "op-1",
  plannedQtySnapshot: null,
  actualQty: 3,
  closedBoxCount: 1,
  reasonCode: null,
  closedAt: "2026-03-01T09:00:00.000Z",
});

describe("POST /station/scans", () => {
  it("applies a batch once; the same id with the same content is already applied, with other content a conflict", async () => {
    expect(await answer("/station/scans", batch("b-1"))).toEqual({ status: 200, body: { applied: 2, alreadyApplied: false } });
    // Key order does not change the content.
    const reordered = Object.fromEntries(Object.entries(batch("b-1")).reverse());
    expect(await answer("/station/scans", reordered)).toEqual({ status: 200, body: { applied: 2, alreadyApplied: true } });
    expect(await answer("/station/scans", batch("b-1", [scan(1), scan(3)]))).toMatchObject({ status: 409, body: { code: "SYNC_BATCH_CONFLICT" } });
    // Another device reusing the id is a conflict too.
    expect((await answer("/station/scans", batch("b-1"), OTHER_KEY)).status).toBe(409);
    expect(bo.control.sync.items().map((i) => i.record.raw)).toEqual(["raw-1", "raw-2"]);
    expect(bo.control.sync.batches()).toMatchObject([{ batchId: "b-1", deviceId: DEVICE, applied: 2 }]);
  });

  it("counts the scans per device, a resent batch once", async () => {
    await answer("/station/scans", batch("b-5"));
    await answer("/station/scans", batch("b-5"));
    await answer("/station/scans", batch("b-6", [scan(7)]), OTHER_KEY);
    const other = bo.control.sync.batches().find((b) => b.batchId === "b-6")!.deviceId;
    expect(bo.control.sync.scansByDevice()).toEqual({ [DEVICE]: 2, [other]: 1 });
  });

  it("applies a batch whose connection is dropped after applying, and answers the resend as already applied", async () => {
    bo.control.fault({ path: "/station/scans", drop: "after", times: 1 });
    await expect(post("/station/scans", batch("b-2"))).rejects.toThrow();
    expect(await answer("/station/scans", batch("b-2"))).toMatchObject({ body: { alreadyApplied: true } });
    expect(bo.control.sync.items()).toHaveLength(2);
  });

  it.each([
    ["a scripted status", { status: 503, body: { message: "down" } }, 503, "application/json"],
    ["an HTML page", { html: true, status: 502 }, 502, "text/html; charset=utf-8"],
    ["a delay before the route", { delayMs: 20 }, 200, "application/json; charset=utf-8"],
  ])("serves faults per route: %s", async (_name, rule, status, contentType) => {
    bo.control.fault({ path: "/station/scans", times: 1, ...rule });
    const res = await post("/station/scans", batch("b-f"));
    expect(res.status).toBe(status);
    expect(res.headers.get("content-type")).toBe(contentType);
    expect(bo.control.sync.items()).toHaveLength(status === 200 ? 2 : 0);
    // The closures route is not touched by the scans route's fault.
    expect((await answer("/station/shift-closures", closure("e-f"))).status).toBe(200);
  });

  it("shows what was delivered and takes scripted answers over the control API", async () => {
    const control = (method: string, path: string, body?: unknown) =>
      fetch(`${bo.url}/__control${path}`, { method, headers: { "x-control-token": bo.controlToken }, ...(body ? { body: JSON.stringify(body) } : {}) });
    expect((await control("POST", "/sync/answers", { route: "scans", extra: { ssccBlock: null } })).status).toBe(200);
    expect((await answer("/station/scans", batch("b-c"))).body).toEqual({ applied: 2, alreadyApplied: false, ssccBlock: null });
    const view = (await (await control("GET", "/sync")).json()) as any;
    expect(view.items.map((i: any) => i.record.raw)).toEqual(["raw-1", "raw-2"]);
    expect(view.batches).toHaveLength(1);
    expect((await control("POST", "/sync/answers", { route: "elsewhere", extra: {} })).status).toBe(400);
  });

  it("merges scripted members into the next answer only", async () => {
    bo.control.sync.script({ route: "scans", extra: { conflicts: "garbage" } });
    expect((await answer("/station/scans", batch("b-3"))).body).toEqual({ applied: 2, alreadyApplied: false, conflicts: "garbage" });
    expect((await answer("/station/scans", batch("b-4"))).body).toEqual({ applied: 2, alreadyApplied: false });
  });

  const deep = (n: number) => `${"[".repeat(n)}1${"]".repeat(n)}`;
  const deepBatch = JSON.stringify(batch("b", [scan(1)], { extra: "DEEP" })).replace('"DEEP"', deep(5000));
  it.each([
    ["a body that is not JSON", "{", 400],
    ["invalid UTF-8 in a text", Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x3a, 0x31, 0x7d]).toString("latin1"), 400],
    ["a list instead of a batch", [], 400],
    ["no batch id", { items: [] }, 400],
    ["a batch id of 201 characters", batch("x".repeat(201)), 400],
    ["a batch id that is a number", batch(7 as unknown as string), 400],
    ["items that are not a list", batch("b", "nope" as unknown as []), 400],
    ["101 scans", batch("b", Array.from({ length: 101 }, (_, i) => scan(i % 60))), 400],
    ["a scan without its raw text", batch("b", [{ ...scan(1), raw: 5 } as unknown as ReturnType<typeof scan>]), 400],
    ["a code that is a text", batch("b", [{ ...scan(1), code: "c" } as unknown as ReturnType<typeof scan>]), 400],
    ["deeply nested serials left", JSON.stringify(batch("b")).replace('"serialsLeft":0', `"serialsLeft":${deep(5000)}`), 400],
    ["deeply nested extra members", deepBatch, 400],
    ["a body over the size limit", batch("b", [scan(1)], { pad: "x".repeat(2 * 1024 * 1024) }), 413],
  ])("refuses %s with a clear error", async (_name, body, status) => {
    const res = await post("/station/scans", body);
    expect(res.status).toBe(status);
    expect(typeof ((await res.json()) as any).message).toBe("string");
    expect(bo.control.sync.items()).toEqual([]);
  });

  it("refuses a call without a key", async () => {
    expect((await answer("/station/scans", batch("b"), null)).body.code).toBe("STATION_CREDENTIAL_REQUIRED");
  });
});

describe("POST /station/shift-closures", () => {
  it("accepts a closure, answers its resend as already resolved, a changed one as a conflict", async () => {
    expect(await answer("/station/shift-closures", closure("e-1"))).toEqual({ status: 200, body: { outcome: "accepted" } });
    expect((await answer("/station/shift-closures", closure("e-1"))).body).toEqual({ outcome: "already_resolved" });
    expect((await answer("/station/shift-closures", { ...closure("e-1"), actualQty: 4 })).status).toBe(409);
  });

  it("answers a second device closing the same shift with a multiple-devices conflict", async () => {
    await answer("/station/shift-closures", closure("e-1"));
    expect((await answer("/station/shift-closures", closure("e-2"), OTHER_KEY)).body).toEqual({ outcome: "conflict", conflictCode: "multiple_devices" });
  });

  it.each([
    ["no event id", { ...closure("e"), eventId: undefined }],
    ["a count that is a text", { ...closure("e"), actualQty: "3" }],
    ["a list", [closure("e")]],
  ])("refuses %s", async (_name, body) => {
    expect((await answer("/station/shift-closures", body)).status).toBe(400);
    expect(bo.control.sync.closures()).toEqual([]);
  });
});
