import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { membersDigest, startBackoffice, type Backoffice } from "../src/index.js";
import { API_KEY, OTHER_KEY, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const PATH = "/station/boxes/reconciliation";
const post = async (path: string, body: unknown, key = API_KEY) => {
  const res = await fetch(`${bo.url}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: res.status, body: (await res.json()) as any };
};

const hash = (n: number) => createHash("sha256").update(`code-${n}`).digest("hex");
const CLOSED_AT = "2026-03-01T08:10:00.000Z";
const SSCC = "001234567890123457";

const scan = (n: number, boxId: string) => ({
  shiftId: "s-active",
  terminalId: "term-1",
  raw: `raw-${n}`,
  verdict: "ok",
  scannedAt: `2026-03-01T08:00:${String(n).padStart(2, "0")}.000Z`,
  code: { codeHash: hash(n), gtin14: "04600000000011", serial: `S${n}` },
  boxId,
  operatorId: "op-1",
});
const boxRecord = (boxId: string, sscc = SSCC, pallet: string | null = "pallet-1") => ({
  boxId,
  shiftId: "s-active",
  terminalId: "term-1",
  sscc,
  closedAt: CLOSED_AT,
  operatorId: "op-1",
  printVerifiedAt: null,
  printSkippedAt: null,
  devicePalletId: pallet,
});
const request = (boxId: string, codes: number[], extra: Record<string, unknown> = {}) => ({
  shiftId: "s-active",
  boxId,
  sscc: SSCC,
  closedAt: CLOSED_AT,
  devicePalletId: "pallet-1",
  itemCount: codes.length,
  membershipDigest: membersDigest(codes.map(hash)),
  digestVersion: 1,
  ...extra,
});

let batches = 0;
async function deliver(boxId: string, codes: number[], key = API_KEY, record = boxRecord(boxId)) {
  const res = await post("/station/scans", { batchId: `b-${++batches}`, items: codes.map((n) => scan(n, boxId)), boxes: [record] }, key);
  expect(res.status).toBe(200);
}

async function results(boxes: unknown[]) {
  const res = await post(PATH, { boxes });
  expect(res.status).toBe(200);
  return res.body.results as Array<Record<string, unknown>>;
}

describe("POST /station/boxes/reconciliation", () => {
  it("answers each box from what the server holds, in the request's order", async () => {
    await deliver("box-a", [1, 2, 3]);
    await deliver("box-b", [4, 5], API_KEY, boxRecord("box-b", "001234567890123464"));
    const answer = await results([
      request("box-b", [4, 5], { sscc: "001234567890123464" }),
      request("box-a", [1, 2, 3]),
      request("box-z", [9]),
    ]);
    expect(answer).toEqual([
      { boxId: "box-b", status: "confirmed", reasonCode: "", serverItemCount: 2 },
      { boxId: "box-a", status: "confirmed", reasonCode: "", serverItemCount: 3 },
      { boxId: "box-z", status: "replay_required", reasonCode: "box_absent", serverItemCount: null },
    ]);
  });

  it.each([
    ["a lost box", (c: Backoffice["control"]) => c.reconciliation.loseBox("box-a"), {}, ["replay_required", "box_absent", null]],
    ["a lost code", (c: Backoffice["control"]) => c.reconciliation.loseCode(hash(2)), {}, ["content_mismatch", "count_mismatch", 2]],
    ["a lost close", (c: Backoffice["control"]) => c.reconciliation.loseClosure("box-a"), {}, ["replay_required", "closure_absent", 3]],
    ["a lost pallet link", (c: Backoffice["control"]) => c.reconciliation.losePalletLink("box-a"), {}, ["replay_required", "pallet_absent", 3]],
    ["an SSCC held by another box", (c: Backoffice["control"]) => c.reconciliation.holdSscc(SSCC), {}, ["identity_conflict", "sscc_conflict", 3]],
    ["another close time", () => undefined, { closedAt: "2026-03-01T09:00:00.000Z" }, ["identity_conflict", "closure_conflict", 3]],
    ["another pallet", () => undefined, { devicePalletId: "pallet-2" }, ["identity_conflict", "pallet_conflict", 3]],
    ["other members of the same count", () => undefined, { membershipDigest: membersDigest([1, 2, 4].map(hash)) }, ["content_mismatch", "digest_mismatch", 3]],
  ] as const)("reports %s", async (_name, act, extra, [status, reasonCode, serverItemCount]) => {
    await deliver("box-a", [1, 2, 3]);
    act(bo.control);
    expect(await results([request("box-a", [1, 2, 3], extra)])).toEqual([{ boxId: "box-a", status, reasonCode, serverItemCount }]);
  });

  it("counts what is delivered again after a loss, unless the loss is for ever", async () => {
    await deliver("box-a", [1, 2]);
    bo.control.reconciliation.loseBox("box-a");
    await deliver("box-a", [1, 2]);
    expect((await results([request("box-a", [1, 2])]))[0]).toMatchObject({ status: "confirmed" });
    bo.control.reconciliation.loseBox("box-a", { forever: true });
    await deliver("box-a", [1, 2]);
    expect((await results([request("box-a", [1, 2])]))[0]).toMatchObject({ status: "replay_required", reasonCode: "box_absent" });
  });

  it("finds the SSCC delivered for another box by another station of the tenant", async () => {
    await deliver("box-a", [1]);
    await deliver("box-other", [7], OTHER_KEY, boxRecord("box-other"));
    expect((await results([request("box-a", [1])]))[0]).toMatchObject({ status: "identity_conflict", reasonCode: "sscc_conflict" });
  });

  it("can be told over HTTP to lose a box", async () => {
    await deliver("box-a", [1]);
    const res = await fetch(`${bo.url}/__control/reconciliation/lose-box`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "x-control-token": bo.controlToken },
      body: JSON.stringify({ boxId: "box-a" }),
    });
    expect(res.status).toBe(200);
    expect((await results([request("box-a", [1])]))[0]).toMatchObject({ reasonCode: "box_absent" });
  });

  it.each([
    ["not an object", "[1]"],
    ["no box list", { boxes: "x" }],
    ["a box that is not an object", { boxes: [7] }],
    ["a box twice", { boxes: [request("a", [1]), request("a", [1])] }],
    ["a count that is not whole", { boxes: [request("a", [1], { itemCount: 1.5 })] }],
    ["a digest that is not one", { boxes: [request("a", [1], { membershipDigest: "XYZ" })] }],
    ["another digest version", { boxes: [request("a", [1], { digestVersion: 2 })] }],
    ["a pallet of the wrong type", { boxes: [request("a", [1], { devicePalletId: 5 })] }],
    ["more than 200 boxes", { boxes: Array.from({ length: 201 }, (_, i) => request(`b${i}`, [1])) }],
    ["deep nesting", { boxes: [JSON.parse("[".repeat(500) + "]".repeat(500))] }],
  ])("refuses %s with 400", async (_name, body) => {
    const res = await post(PATH, body);
    expect(res.status).toBe(400);
    expect(res.body.code).toBe("BAD_REQUEST");
  });
});
