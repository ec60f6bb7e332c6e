import { randomUUID } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { payloadDigest, startBackoffice, type Backoffice } from "../src/index.js";
import { API_KEY, DEVICE, OTHER_DEVICE, OTHER_KEY, TENANT, testSeed } from "./fixtures.js";

const PATH = "/station/grants/v1/evidence/scans";
let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const post = (path: string, body: unknown, key: string = API_KEY) =>
  fetch(`${bo.url}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: typeof body === "string" ? body : body instanceof Uint8Array ? Buffer.from(body) : JSON.stringify(body),
  });
const answer = async (body: unknown, key: string = API_KEY) => {
  const res = await post(PATH, body, key);
  return { status: res.status, body: (await res.json()) as any };
};

const scan = (n: number, shiftId = "s-active") => ({
  shiftId,
  terminalId: "term-1",
  raw: `raw-${n}`,
  verdict: "ok",
  scannedAt: `2026-03-01T08:00:${String(n).padStart(2, "0")}.000Z`,
  code: null,
  boxId: null,
  operatorId: "op-1",
});
const batch = (batchId: string, items = [scan(1), scan(2)]) => ({ batchId, items, boxes: [], exceptions: [], pallets: [], palletExceptions: [], serialsLeft: 0 });

const taskGrant = (change: Record<string, unknown> = {}) => {
  const grantId = randomUUID();
  const compact = bo.control.grants.sign("task", {
    tenantId: TENANT,
    deviceId: DEVICE,
    taskId: "s-active",
    eventTypes: ["shift.scan.v1", "shift.box.close.v1"],
    grantId,
    ...change,
  });
  return { grantId, compact };
};

function envelope(payload: Record<string, any>, grant = taskGrant(), change: Record<string, unknown> = {}) {
  const eventGrants = Object.fromEntries(payload.items.map((_: unknown, i: number) => [`/items/${i}#shift.scan.v1`, grant.grantId]));
  return { protocol: "offline-grants-v1", batchId: payload.batchId, payloadDigest: payloadDigest(payload), grants: [grant.compact], eventGrants, payload, ...change };
}

const applied = (result: unknown, statusCode = 200) => ({ status: "applied", statusCode, result });

describe("POST /station/grants/v1/evidence/scans", () => {
  it("applies the payload as the plain route does, links each event to its grant and answers a receipt", async () => {
    const grant = taskGrant();
    const sent = envelope(batch("b-1"), grant);
    const { status, body } = await answer(sent);
    expect(status).toBe(200);
    expect(body).toEqual({
      protocol: "offline-grants-v1",
      batchId: "b-1",
      outcome: "accepted",
      reason: null,
      receiptId: expect.stringMatching(/^[0-9a-f-]{36}$/),
      reconciliation: applied({ applied: 2, alreadyApplied: false }),
    });
    expect(bo.control.sync.items().map((i) => i.record.raw)).toEqual(["raw-1", "raw-2"]);
    expect(bo.control.evidence.events().map((e) => [e.pointer, e.grantId, e.record.raw])).toEqual([
      ["/items/0#shift.scan.v1", grant.grantId, "raw-1"],
      ["/items/1#shift.scan.v1", grant.grantId, "raw-2"],
    ]);
    expect(bo.control.requests({ path: "/station/scans" })).toHaveLength(0);
  });

  it("answers the same batch again as a duplicate with the stored reconciliation, and other content under its id as quarantined", async () => {
    const grant = taskGrant();
    const first = await answer(envelope(batch("b-1"), grant));
    const again = await answer(envelope(batch("b-1"), grant));
    expect(again.body).toMatchObject({ outcome: "duplicate", reconciliation: first.body.reconciliation });
    expect(again.body.receiptId).not.toBe(first.body.receiptId);
    const changed = await answer(envelope(batch("b-1", [scan(1), scan(3)]), grant));
    expect(changed.body).toMatchObject({ outcome: "quarantined", reconciliation: { status: "not_applied", statusCode: null, result: null } });
    expect(changed.body.reason).toEqual(expect.any(String));
    expect(bo.control.sync.items()).toHaveLength(2);
    expect(bo.control.evidence.events()).toHaveLength(2);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, number]>([
    ["quarantines on demand, applying nothing", { quarantine: "policy_review" }, { outcome: "quarantined", reason: "policy_review", reconciliation: { status: "not_applied", statusCode: null, result: null } }, 0],
    ["leaves a batch unapplied on demand", { notApplied: true }, { outcome: "accepted", reconciliation: { status: "not_applied", statusCode: null, result: null } }, 0],
    ["answers status code 409 for an applied batch", { statusCode: 409 }, { outcome: "accepted", reconciliation: applied({ applied: 2, alreadyApplied: false }, 409) }, 2],
    ["answers status code 204 for an applied batch", { statusCode: 204 }, { outcome: "accepted", reconciliation: applied({ applied: 2, alreadyApplied: false }, 204) }, 2],
  ])("%s, and keeps the receipt for the resend", async (_, script, expected, items) => {
    bo.control.evidence.script(script);
    const grant = taskGrant();
    expect((await answer(envelope(batch("b-1"), grant))).body).toMatchObject(expected);
    expect(bo.control.sync.items()).toHaveLength(items);
    const resend = (await answer(envelope(batch("b-1"), grant))).body;
    expect(resend.reconciliation).toEqual(expected.reconciliation);
    if (expected.outcome === "quarantined") expect(resend.outcome).toBe("quarantined");
  });

  it("answers a payload the plain route refuses as rejected, with the refusal as result", async () => {
    const payload = { ...batch("b-1"), items: [{ ...scan(1), raw: "" }] };
    expect((await answer(envelope(payload))).body).toMatchObject({
      outcome: "accepted",
      reconciliation: { status: "rejected", statusCode: 400, result: { code: "BAD_REQUEST" } },
    });
  });

  it("takes a batch whose events carry no grant at all (observed without one)", async () => {
    const payload = batch("b-1");
    const { body } = await answer({ ...envelope(payload), grants: [], eventGrants: {} });
    expect(body).toMatchObject({ outcome: "accepted", reconciliation: { status: "applied" } });
    expect(bo.control.evidence.events()).toHaveLength(0);
  });

  const deep = `${"[".repeat(5_000)}"x"${"]".repeat(5_000)}`;
  const cases: Array<[string, () => unknown]> = [
    ["a list", () => []],
    ["another protocol", () => envelope(batch("b-1"), undefined, { protocol: "v2" })],
    ["an unknown member", () => envelope(batch("b-1"), undefined, { extra: 1 })],
    ["a digest of other content", () => ({ ...envelope(batch("b-1")), payloadDigest: payloadDigest(batch("b-2")) })],
    ["a digest in capitals", () => ({ ...envelope(batch("b-1")), payloadDigest: payloadDigest(batch("b-1")).toUpperCase() })],
    ["a batch id of 201 characters", () => envelope(batch("b".repeat(201)))],
    ["a payload of another batch id", () => ({ ...envelope(batch("b-1")), batchId: "b-2" })],
    ["a payload that is a list", () => ({ ...envelope(batch("b-1")), payload: [] })],
    ["a pointer naming no record", () => {
      const e = envelope(batch("b-1"));
      return { ...e, eventGrants: { ...e.eventGrants, "/items/7#shift.scan.v1": Object.values(e.eventGrants)[0] } };
    }],
    ["a pointer of another form", () => {
      const e = envelope(batch("b-1"));
      return { ...e, eventGrants: { "items/0": Object.values(e.eventGrants)[0] } };
    }],
    ["an event type the grant does not allow", () => {
      const e = envelope(batch("b-1"));
      return { ...e, eventGrants: { "/items/0#shift.pallet.close.v1": Object.values(e.eventGrants)[0] } };
    }],
    ["a grant for another task", () => envelope(batch("b-1"), taskGrant({ taskId: "s-planned" }))],
    ["a grant for another device", () => envelope(batch("b-1"), taskGrant({ deviceId: OTHER_DEVICE }))],
    ["a grant id the envelope does not carry", () => {
      const e = envelope(batch("b-1"));
      return { ...e, eventGrants: { "/items/0#shift.scan.v1": randomUUID() } };
    }],
    ["a grant id that is no UUID", () => {
      const e = envelope(batch("b-1"));
      return { ...e, eventGrants: { "/items/0#shift.scan.v1": "task-1" } };
    }],
    ["a token with a flipped signature bit", () => {
      const grantId = randomUUID();
      const compact = bo.control.grants.forge({ grant: "task", signature: "flip-bit", payload: { tenantId: TENANT, deviceId: DEVICE, taskId: "s-active", grantId } });
      return envelope(batch("b-1"), { grantId, compact });
    }],
    ["a token of a stranger's key", () => {
      const grantId = randomUUID();
      const compact = bo.control.grants.forge({ grant: "task", signer: "stranger", payload: { tenantId: TENANT, deviceId: DEVICE, taskId: "s-active", grantId } });
      return envelope(batch("b-1"), { grantId, compact });
    }],
    ["a token that is not one", () => envelope(batch("b-1"), { grantId: randomUUID(), compact: "not-a-token" })],
    ["129 tokens", () => ({ ...envelope(batch("b-1")), grants: Array.from({ length: 129 }, (_, i) => `t${i}`) })],
    ["one token twice", () => {
      const e = envelope(batch("b-1"));
      return { ...e, grants: [...e.grants, ...e.grants] };
    }],
    ["a payload nested 5,000 deep", () => {
      const payload = JSON.stringify(batch("b-1")).replace(/}$/, `,"extra":${deep}}`);
      return `{"protocol":"offline-grants-v1","batchId":"b-1","payloadDigest":"${"0".repeat(64)}","grants":[],"eventGrants":{},"payload":${payload}}`;
    }],
  ];
  it.each(cases)("refuses %s with 400 and applies nothing", async (_, body) => {
    const { status, body: refusal } = await answer(body());
    expect(status).toBe(400);
    expect(refusal).toMatchObject({ message: expect.any(String) });
    expect(bo.control.sync.items()).toHaveLength(0);
    expect(bo.control.evidence.receipts()).toHaveLength(0);
  });

  it("refuses a body that is not UTF-8 JSON, and another device's key for the grants", async () => {
    expect((await post(PATH, new Uint8Array([0x7b, 0xff, 0xfe, 0x7d]))).status).toBe(400);
    expect((await answer(envelope(batch("b-1")), OTHER_KEY)).status).toBe(400);
  });
});

describe("a fault rule for every route", () => {
  it("answers every station route with the scripted fault while the control API goes on", async () => {
    const id = bo.control.fault({ path: "*", status: 503 });
    for (const [method, path] of [["GET", "/station/heartbeat"], ["POST", PATH], ["POST", "/station/scans"], ["GET", "/no/such/route"]]) {
      const res = await fetch(`${bo.url}${path}`, { method, headers: { "x-api-key": API_KEY, "Content-Type": "application/json" }, body: method === "POST" ? "{}" : undefined });
      expect(res.status, path).toBe(503);
    }
    const control = await fetch(`${bo.url}/__control/time`, { headers: { "x-control-token": bo.controlToken } });
    expect(control.status).toBe(200);
    bo.control.removeFault(id);
    expect((await fetch(`${bo.url}/station/heartbeat`, { headers: { "x-api-key": API_KEY } })).status).not.toBe(503);
  });

  it("still refuses a path that is neither a route path nor *", () => {
    expect(() => bo.control.fault({ path: "station/scans", status: 503 })).toThrow();
  });
});
