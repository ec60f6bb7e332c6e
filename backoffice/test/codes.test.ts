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

const call = async (method: "GET" | "POST", path: string, body?: unknown, key: string | null = API_KEY) => {
  const res = await fetch(`${bo.url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", ...(key === null ? {} : { "x-api-key": key }) },
    ...(body === undefined ? {} : { body: typeof body === "string" ? body : JSON.stringify(body) }),
  });
  return { status: res.status, body: (await res.json()) as any };
};
const post = (path: string, body: unknown, key?: string | null) => call("POST", path, body, key);

const hash = (n: number) => n.toString(16).padStart(64, "0");
const scan = (n: number, shiftId = "s-active") => ({
  shiftId,
  terminalId: "term-1",
  raw: `raw-${n}`,
  verdict: "ok",
  scannedAt: `2026-03-01T08:00:${String(n % 60).padStart(2, "0")}.000Z`,
  code: { codeHash: hash(n), gtin14: "04601234567893", serial: `S${n}` },
  boxId: null,
  operatorId: "op-1",
});
const batch = (batchId: string, items: unknown[]) => ({ batchId, items, boxes: [], exceptions: [], pallets: [], palletExceptions: [], serialsLeft: 0 });

describe("conflicts", () => {
  it("names a code accepted earlier by another terminal in the scan answer, and again for the same batch sent again", async () => {
    bo.control.codes.acceptElsewhere({ codeHash: hash(1), terminalId: "term-9", scannedAt: "2026-03-01T07:00:00.000Z" });
    const first = await post("/station/scans", batch("b-1", [scan(1), scan(2)]));
    expect(first.body).toEqual({
      applied: 2,
      alreadyApplied: false,
      conflicts: [{ codeHash: hash(1), winningTerminalId: "term-9", winningScannedAt: "2026-03-01T07:00:00.000Z" }],
    });
    const again = await post("/station/scans", batch("b-1", [scan(1), scan(2)]));
    expect(again.body.conflicts).toEqual(first.body.conflicts);
  });

  it("names a code the other station delivered first, with its terminal and time", async () => {
    await post("/station/scans", batch("b-1", [scan(5)]), OTHER_KEY);
    const answer = await post("/station/scans", batch("b-2", [scan(5), scan(6)]));
    expect(answer.body.conflicts).toEqual([{ codeHash: hash(5), winningTerminalId: "term-1", winningScannedAt: scan(5).scannedAt }]);
    // The first station's own acceptance is not its conflict.
    expect(bo.control.codes.conflicts("device-2")).toEqual([]);
  });

  it("answers the reviewed ones among the codes asked about, for the asking device only", async () => {
    bo.control.codes.acceptElsewhere({ codeHash: hash(1), scannedAt: "2026-03-01T07:00:00.000Z" });
    bo.control.codes.acceptElsewhere({ codeHash: hash(2), scannedAt: "2026-03-01T07:00:00.000Z" });
    await post("/station/scans", batch("b-1", [scan(1), scan(2)]));
    bo.control.codes.review([hash(2)], DEVICE);
    expect((await post("/station/conflicts/status", { codeHashes: [hash(1), hash(2), hash(3)] })).body).toEqual({ reviewedCodeHashes: [hash(2)] });
    expect((await post("/station/conflicts/status", { codeHashes: [hash(2)] }, OTHER_KEY)).body).toEqual({ reviewedCodeHashes: [] });
  });

  it.each([
    ["no list", {}],
    ["a text", { codeHashes: "a" }],
    ["more than 200", { codeHashes: Array.from({ length: 201 }, (_, i) => hash(i)) }],
    ["an upper-case hash", { codeHashes: ["A".repeat(64)] }],
    ["a number", { codeHashes: [7] }],
  ])("refuses a status request with %s", async (_name, body) => {
    expect((await post("/station/conflicts/status", body)).status).toBe(400);
  });

  it("needs a station key", async () => {
    expect((await post("/station/conflicts/status", { codeHashes: [] }, null)).status).toBe(401);
  });
});

describe("code releases", () => {
  it("answers the releases after since in pages under one until, the cursor moving on", async () => {
    bo.control.codes.release([hash(1), hash(2)]);
    bo.control.codes.release([hash(3)]);
    bo.control.codes.setReleasePageSize(2);
    const first = await post("/station/codes/releases", { since: "0" });
    expect(first.body).toEqual({ until: "2", releasedCodeHashes: [hash(1), hash(2)], nextCursor: "2" });
    // Released meanwhile: not in this snapshot.
    bo.control.codes.release([hash(4)]);
    const second = await post("/station/codes/releases", { since: "0", until: "2", cursor: "2" });
    expect(second.body).toEqual({ until: "2", releasedCodeHashes: [hash(3)] });
    expect((await post("/station/codes/releases", { since: "2" })).body).toEqual({ until: "3", releasedCodeHashes: [hash(4)] });
  });

  it("keeps revisions as 64-bit texts up to the largest", async () => {
    bo.control.codes.release([hash(1)], "9223372036854775806");
    bo.control.codes.release([hash(2)]);
    expect((await post("/station/codes/releases", { since: "9223372036854775806" })).body).toEqual({ until: "9223372036854775807", releasedCodeHashes: [hash(2)] });
    expect(() => bo.control.codes.release([hash(3)])).toThrow();
  });

  it("answers another until or the same cursor when told to", async () => {
    bo.control.codes.release([hash(1), hash(2)]);
    bo.control.codes.setReleasePageSize(1);
    bo.control.codes.releaseFault("until-changes");
    bo.control.codes.releaseFault("stuck-cursor");
    expect((await post("/station/codes/releases", { since: "0", until: "1", cursor: "1" })).body.until).toBe("2");
    expect((await post("/station/codes/releases", { since: "0", until: "1", cursor: "1" })).body.nextCursor).toBe("1");
  });

  it.each([
    ["no since", {}],
    ["a leading zero", { since: "01" }],
    ["a revision past 64 bits", { since: "9223372036854775808" }],
    ["a number", { since: 0 }],
    ["a cursor without until", { since: "0", cursor: "1" }],
    ["a cursor it never handed out", { since: "0", until: "0", cursor: "x" }],
    ["until before since", { since: "5", until: "1", cursor: "1" }],
  ])("refuses %s", async (_name, body) => {
    expect((await post("/station/codes/releases", body)).status).toBe(400);
  });
});

describe("shift progress", () => {
  it("counts the units every station delivered plus other stations' units, and this station's share", async () => {
    await post("/station/scans", batch("b-1", [scan(1), scan(2), scan(3)]));
    await post("/station/scans", batch("b-2", [scan(4)]), OTHER_KEY);
    bo.control.codes.setOtherUnits("s-active", 10);
    const answer = await call("GET", "/station/shifts/s-active/progress");
    expect(answer.body).toMatchObject({ shiftId: "s-active", acceptedUnits: 14, deviceAcceptedUnits: 3 });
    expect(Number.isFinite(Date.parse(answer.body.asOf))).toBe(true);
  });

  it("is 404 for a shift it does not know", async () => {
    expect(await call("GET", "/station/shifts/nope/progress")).toMatchObject({ status: 404, body: { code: "SHIFT_NOT_FOUND" } });
  });

  it("is reachable through the control API", async () => {
    const control = (path: string, body: unknown) =>
      fetch(`${bo.url}/__control${path}`, { method: "POST", headers: { "x-control-token": bo.controlToken }, body: JSON.stringify(body) });
    expect((await control("/codes/other-units", { shiftId: "s-x", units: 5 })).status).toBe(200);
    expect((await call("GET", "/station/shifts/s-x/progress")).body).toMatchObject({ acceptedUnits: 5, deviceAcceptedUnits: 0 });
    expect((await control("/codes/release", { codeHashes: ["nope"] })).status).toBe(400);
  });
});
