import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { payloadDigest } from "../src/sync.js";
import { API_KEY, OTHER_KEY, TENANT, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const PATH = "/station/grants/v1/evidence/shift-closures";
const post = async (path: string, body: unknown, key = API_KEY) => {
  const res = await fetch(`${bo.url}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: res.status, body: (await res.json()) as any };
};

const EVENT = "0d6f3e2a-1b4c-4d5e-8f60-718293a4b5c6";
const closure = (eventId = EVENT, shiftId = "s-active") => ({
  eventId,
  shiftId,
  operatorId: "op-1",
  plannedQtySnapshot: null,
  actualQty: 3,
  closedBoxCount: 1,
  reasonCode: null,
  closedAt: "2026-03-01T09:00:00.000Z",
});

/** A task grant of the active shift, issued by this server. */
async function taskToken(): Promise<{ token: string; grantId: string }> {
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  const { body } = await post("/station/grants/v1/tasks", {
    protocol: "offline-grants-v1",
    capability: "offline-grants-v1",
    requestId: "6f1c2b8e-3d4a-4f5b-9c6d-7e8f9a0b1c2d",
    taskKind: "shift",
    taskId: "s-active",
  });
  const token = body.envelope.grants[0] as string;
  const grantId = JSON.parse(Buffer.from(token.split(".")[1]!, "base64url").toString("utf8")).grantId as string;
  return { token, grantId };
}

const envelope = (payload: Record<string, unknown>, token: string, grantId: string, extra: Record<string, unknown> = {}) => ({
  protocol: "offline-grants-v1",
  batchId: payload.eventId,
  payloadDigest: payloadDigest(payload),
  grants: [token],
  eventGrants: { "/#shift.close.v1": grantId },
  payload,
  ...extra,
});

describe("POST /station/grants/v1/evidence/shift-closures", () => {
  it("applies the closure once and answers the same receipt to a resend, as a duplicate", async () => {
    const { token, grantId } = await taskToken();
    const first = await post(PATH, envelope(closure(), token, grantId));
    expect(first.status).toBe(200);
    expect(first.body).toMatchObject({
      protocol: "offline-grants-v1",
      batchId: EVENT,
      outcome: "accepted",
      reason: null,
      reconciliation: { status: "applied", statusCode: 200, result: { outcome: "accepted" } },
    });
    const again = await post(PATH, envelope(closure(), token, grantId));
    expect(again.body).toEqual({ ...first.body, outcome: "duplicate" });
    expect(bo.control.sync.closures()).toHaveLength(1);
    expect(bo.control.state.shifts.get("s-active")?.status).toBe("closed");
  });

  it("carries a conflict asked for by the test in the receipt's result", async () => {
    const { token, grantId } = await taskToken();
    bo.control.sync.script({ route: "shift-closures", extra: { outcome: "conflict" } });
    const { body } = await post(PATH, envelope(closure(), token, grantId));
    expect(body.reconciliation.result).toEqual({ outcome: "conflict" });
  });

  it("refuses another envelope under a batch already received", async () => {
    const { token, grantId } = await taskToken();
    await post(PATH, envelope(closure(), token, grantId));
    const changed = { ...closure(), actualQty: 4 };
    const { status, body } = await post(PATH, envelope(changed, token, grantId));
    expect(status).toBe(409);
    expect(body.code).toBe("EVIDENCE_BATCH_CONFLICT");
    expect((await post(PATH, envelope(closure(), token, grantId), OTHER_KEY)).status).toBe(409);
  });

  it("refuses a grant of another device", async () => {
    const { token, grantId } = await taskToken();
    const { status } = await post(PATH, envelope(closure("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"), token, grantId), OTHER_KEY);
    expect(status).toBe(400);
    expect(bo.control.sync.closures()).toEqual([]);
  });

  const deep = (n: number): unknown => (n === 0 ? {} : { a: deep(n - 1) });
  it.each([
    ["not an object", () => [1, 2]],
    ["another protocol", (t: string, g: string) => envelope(closure(), t, g, { protocol: "v0" })],
    ["an unknown member", (t: string, g: string) => envelope(closure(), t, g, { extra: 1 })],
    ["a digest of another payload", (t: string, g: string) => envelope(closure(), t, g, { payloadDigest: createHash("sha256").update("x").digest("hex") })],
    ["a batch that is not the closure's event", (t: string, g: string) => envelope(closure(), t, g, { batchId: "other" })],
    ["a grant this server never issued", (t: string) => envelope(closure(), t, "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")],
    ["a token that is not the grant's", (_t: string, g: string) => envelope(closure(), "a.b.c", g)],
    ["another shift than the grant's", (t: string, g: string) => envelope(closure(EVENT, "s-planned"), t, g)],
    ["a pointer of another event", (t: string, g: string) => envelope(closure(), t, g, { eventGrants: { "/items/0#shift.scan.v1": g } })],
    ["grants that are not texts", (t: string, g: string) => envelope(closure(), t, g, { grants: [1] })],
    ["a payload nested far too deep", (t: string, g: string) => ({ ...envelope(closure(), t, g), payload: { ...closure(), extra: deep(200) } })],
    ["a closure missing its counts", (t: string, g: string) => envelope({ eventId: EVENT, shiftId: "s-active" }, t, g)],
  ])("answers 400 for %s and applies nothing", async (_name, make) => {
    const { token, grantId } = await taskToken();
    const res = await post(PATH, make(token, grantId));
    expect(res.status).toBe(400);
    expect(bo.control.sync.closures()).toEqual([]);
  });

  it("answers 400 for a body that is not JSON or not UTF-8", async () => {
    const res = await fetch(`${bo.url}${PATH}`, { method: "POST", headers: { "x-api-key": API_KEY, "Content-Type": "application/json" }, body: Buffer.from([0x7b, 0xff, 0xfe, 0x7d]) });
    expect(res.status).toBe(400);
  });
});
