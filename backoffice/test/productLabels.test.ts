import { randomUUID } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { payloadDigest, startBackoffice, type Backoffice, type SeedData } from "../src/index.js";
import { API_KEY, OTHER_KEY, TENANT, testSeed } from "./fixtures.js";

// Product-label events inside sync batches: each job's events folded in
// order, one receipt per batch that names every event once, answered
// again with a resend of the batch.

const SHIFT = "00000000-0000-4000-8000-000000000002";
const UNKNOWN_SHIFT = "00000000-0000-4000-8000-000000000099";
const REVISION = "00000000-0000-4000-8000-000000000004";
const TEMPLATE_DIGEST = "e".repeat(64);
const OPERATOR = "00000000-0000-4000-8000-000000000005";
const ACCEPTED_AT = "2026-12-16T10:00:00.000Z";

const seed = (verification: "none" | "required" = "none"): SeedData => {
  const base = testSeed();
  const policy = { mode: "duplicate_dm", verification, templateId: randomUUID(), snapshot: { digest: TEMPLATE_DIGEST }, policyRevision: REVISION };
  return { ...base, shifts: [...(base.shifts ?? []), { id: SHIFT, tenantId: TENANT, productId: "p-1", status: "active", validationPrint: policy }] };
};

let bo: Backoffice;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(seed());
});

const post = async (path: string, body: unknown, key = API_KEY) => {
  const res = await fetch(`${bo.url}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: (await res.json()) as any };
};

let serial = 0;
interface JobKit {
  codeHash: string;
  scan: Record<string, unknown>;
  event(kind: string, sequence: number, extra?: Record<string, unknown>): Record<string, unknown>;
}

/** A label job's code (its accepting scan) and a maker of its events. */
function job(): JobKit {
  serial += 1;
  const jobId = randomUUID();
  const attemptId = randomUUID();
  const codeHash = serial.toString(16).padStart(64, "c");
  const scan = {
    shiftId: SHIFT,
    terminalId: "T1",
    raw: `0104601234567893215${serial}`,
    verdict: "ok",
    scannedAt: ACCEPTED_AT,
    code: { codeHash, gtin14: "04601234567893", serial: `5${serial}` },
    boxId: null,
    operatorId: OPERATOR,
  };
  const event = (kind: string, sequence: number, extra: Record<string, unknown> = {}) => ({
    eventId: randomUUID(),
    jobId,
    attemptId,
    sequence,
    shiftId: SHIFT,
    codeHash,
    acceptedAt: ACCEPTED_AT,
    policyRevision: REVISION,
    templateDigest: TEMPLATE_DIGEST,
    payloadDigest: "f".repeat(64),
    operatorId: OPERATOR,
    occurredAt: ACCEPTED_AT,
    kind,
    ...(kind === "prepared" ? { attemptNo: 1, reason: null, language: "zpl", dpi: 203, bytesDigest: "d".repeat(64) } : {}),
    ...extra,
  });
  return { codeHash, scan, event };
}

const batch = (batchId: string, items: unknown[], productLabelEvents: unknown[], extra: Record<string, unknown> = {}) => ({
  batchId,
  items,
  boxes: [],
  exceptions: [],
  productLabelEvents,
  serialsLeft: 0,
  ...extra,
});

const receipt = (accepted: Array<Record<string, unknown>>, quarantined: Array<[Record<string, unknown>, string]> = []) => ({
  protocol: "validation-dm-duplicate-v1",
  acceptedEventIds: accepted.map((e) => e.eventId),
  quarantined: quarantined.map(([e, code]) => ({ eventId: e.eventId, code })),
});

describe("product-label events on POST /station/scans", () => {
  it("accepts a job's events that follow its log, its accepting scan in the same batch or an earlier one", async () => {
    const a = job();
    const b = job();
    const aPrepared = a.event("prepared", 1);
    const first = await post("/station/scans", batch("b-1", [a.scan], [aPrepared]));
    expect(first).toMatchObject({ status: 200, body: { alreadyApplied: false, productLabelReceipt: receipt([aPrepared]) } });
    await post("/station/scans", { ...batch("b-2", [b.scan], []), productLabelEvents: undefined });
    const later = [a.event("sending", 2), a.event("sent", 3), b.event("prepared", 1)];
    expect((await post("/station/scans", batch("b-3", [], later))).body.productLabelReceipt).toEqual(receipt(later));
  });

  it.each<[string, (k: JobKit) => { items: unknown[]; earlier: unknown[]; events: Array<Record<string, unknown>>; key?: string }, string]>([
    ["a job whose accepting scan was never delivered", (k) => ({ items: [], earlier: [], events: [k.event("prepared", 1)] }), "parent_missing"],
    ["an event of a job the server never saw start", (k) => ({ items: [k.scan], earlier: [], events: [k.event("sending", 2)] }), "parent_missing"],
    ["a shift the server does not know", (k) => ({ items: [k.scan], earlier: [], events: [k.event("prepared", 1, { shiftId: UNKNOWN_SHIFT })] }), "parent_missing"],
    ["a scan at another instant", (k) => ({ items: [{ ...k.scan, scannedAt: "2026-12-16T10:00:01.000Z" }], earlier: [], events: [k.event("prepared", 1)] }), "parent_missing"],
    ["another policy revision", (k) => ({ items: [k.scan], earlier: [], events: [k.event("prepared", 1, { policyRevision: randomUUID() })] }), "policy_mismatch"],
    ["another template", (k) => ({ items: [k.scan], earlier: [], events: [k.event("prepared", 1, { templateDigest: "0".repeat(64) })] }), "policy_mismatch"],
    ["a sequence that skips one", (k) => ({ items: [k.scan], earlier: [k.event("prepared", 1)], events: [k.event("sent", 3)] }), "sequence_gap"],
    ["sent before sending", (k) => ({ items: [k.scan], earlier: [k.event("prepared", 1)], events: [k.event("sent", 2)] }), "invalid_transition"],
    ["a verification the shift does not require", (k) => ({ items: [k.scan], earlier: [k.event("prepared", 1), k.event("sending", 2), k.event("sent", 3)], events: [k.event("verification_skipped", 4)] }), "invalid_transition"],
    ["a second first attempt", (k) => ({ items: [k.scan], earlier: [k.event("prepared", 1)], events: [k.event("prepared", 1)] }), "invalid_transition"],
    ["a code another station delivered first", (k) => ({ items: [], earlier: [], events: [k.event("prepared", 1)], key: OTHER_KEY }), "ownership_conflict"],
  ])("quarantines %s", async (_name, make, code) => {
    const k = job();
    const { items, earlier, events, key } = make(k);
    if (key) await post("/station/scans", batch("b-other", [k.scan], [], { productLabelEvents: undefined }), key);
    if (earlier.length > 0) expect((await post("/station/scans", batch("b-0", items, earlier))).body.productLabelReceipt.quarantined).toEqual([]);
    const answer = await post("/station/scans", batch("b-1", earlier.length > 0 ? [] : items, events));
    expect(answer.body.productLabelReceipt).toEqual(receipt([], [[events[0]!, code]]));
  });

  it("answers the occurrence of each code whose first attempt it accepted, the same again for a resend", async () => {
    const fresh = job();
    const taken = job();
    const refused = job();
    bo.control.validation.addProcessed({ codeHash: taken.codeHash, shiftId: randomUUID(), kind: "original", scannedAt: "2026-12-15T09:00:00Z", productId: "p-1", shiftStatus: "active" });
    const events = [fresh.event("prepared", 1), taken.event("prepared", 1), refused.event("prepared", 1, { policyRevision: randomUUID() })];
    const first = await post("/station/scans", batch("b-occ", [fresh.scan, taken.scan, refused.scan], events));
    const expected = [
      { shiftId: SHIFT, codeHash: fresh.codeHash, scannedAt: "2026-12-16T10:00:00Z", outcome: "first_accepted" },
      { shiftId: SHIFT, codeHash: taken.codeHash, scannedAt: "2026-12-16T10:00:00Z", outcome: "conflict" },
    ];
    expect(first.body.validationOccurrences).toEqual(expected);
    const again = await post("/station/scans", batch("b-occ", [fresh.scan, taken.scan, refused.scan], events));
    expect(again.body).toMatchObject({ alreadyApplied: true, validationOccurrences: expected });
    const later = await post("/station/scans", batch("b-occ-2", [], [fresh.event("sending", 2)]));
    expect(later.body.validationOccurrences).toBeUndefined();
  });

  it("quarantines the events of a job another station holds, and one event id sent again with other content", async () => {
    const k = job();
    const prepared = k.event("prepared", 1);
    await post("/station/scans", batch("b-1", [k.scan], [prepared]));
    const sending = k.event("sending", 2);
    expect((await post("/station/scans", batch("b-2", [], [sending]), OTHER_KEY)).body.productLabelReceipt).toEqual(receipt([], [[sending, "ownership_conflict"]]));
    const changed = { ...prepared, occurredAt: "2026-12-16T10:00:09.000Z" };
    expect((await post("/station/scans", batch("b-3", [], [changed]))).body.productLabelReceipt).toEqual(receipt([], [[changed, "invalid_transition"]]));
    expect((await post("/station/scans", batch("b-4", [], [prepared]))).body.productLabelReceipt).toEqual(receipt([prepared]));
  });

  it("answers a resent batch with its first receipt, folding its events once", async () => {
    const k = job();
    const events = [k.event("prepared", 1), k.event("sending", 2)];
    const body = batch("b-1", [k.scan], events);
    const first = await post("/station/scans", body);
    const again = await post("/station/scans", body);
    expect(again.body).toMatchObject({ alreadyApplied: true, productLabelReceipt: first.body.productLabelReceipt });
    expect(first.body.productLabelReceipt).toEqual(receipt(events));
    expect(bo.control.sync.labelEvents()).toHaveLength(2);
    expect((await post("/station/scans", batch("b-1", [k.scan], [events[0]!]))).status).toBe(409);
  });

  it("folds verification under a shift that requires it", async () => {
    await bo.control.reset(seed("required"));
    const k = job();
    const events = [k.event("prepared", 1), k.event("sending", 2), k.event("sent", 3), k.event("verified", 4, { scannedPayloadDigest: "f".repeat(64) })];
    expect((await post("/station/scans", batch("b-1", [k.scan], events))).body.productLabelReceipt).toEqual(receipt(events));
    const late = k.event("verification_skipped", 5);
    expect((await post("/station/scans", batch("b-2", [], [late]))).body.productLabelReceipt).toEqual(receipt([], [[late, "invalid_transition"]]));
  });

  const hostile: Array<[string, (k: JobKit) => unknown]> = [
    ["pallets beside label events", (k) => batch("b-1", [], [k.event("prepared", 1)], { pallets: [{ palletId: "p1", sscc: "1" }] })],
    ["a list that is no list", () => batch("b-1", [], {} as unknown as unknown[])],
    ["an event of an unknown kind", (k) => batch("b-1", [], [k.event("danced", 1)])],
    ["an event with an unknown member", (k) => batch("b-1", [], [k.event("sending", 2, { extra: 1 })])],
    ["an event id in capitals", (k) => batch("b-1", [], [k.event("sending", 2, { eventId: randomUUID().toUpperCase() })])],
    ["a sequence that is a text", (k) => batch("b-1", [], [k.event("sending", "2" as unknown as number)])],
    ["a reprint without a reason", (k) => batch("b-1", [], [k.event("prepared", 2, { attemptNo: 2 })])],
    ["one event twice", (k) => {
      const e = k.event("prepared", 1);
      return batch("b-1", [], [e, e]);
    }],
    ["101 events", (k) => batch("b-1", [], Array.from({ length: 101 }, (_, i) => k.event("sending", i + 2)))],
    ["an event nested deep", (k) => batch("b-1", [], [k.event("sending", 2, { reason: JSON.parse(`${"[".repeat(40)}1${"]".repeat(40)}`) })])],
  ];
  it.each(hostile)("refuses %s, folding nothing", async (_name, make) => {
    const answer = await post("/station/scans", make(job()));
    expect(answer.status).toBe(400);
    expect(bo.control.sync.labelEvents()).toEqual([]);
    expect(bo.control.sync.batches()).toEqual([]);
  });
});

describe("product-label events in offline evidence", () => {
  it("are folded as the plain route folds them, the receipt in the reconciliation's result, once per batch id", async () => {
    const k = job();
    const events = [k.event("prepared", 1), k.event("sent", 2)];
    const payload = batch("b-1", [k.scan], events);
    const envelope = { protocol: "offline-grants-v1", batchId: "b-1", payloadDigest: payloadDigest(payload), grants: [], eventGrants: {}, payload };
    const first = await post("/station/grants/v1/evidence/scans", envelope);
    expect(first.body).toMatchObject({ outcome: "accepted", reconciliation: { status: "applied", result: { productLabelReceipt: receipt([events[0]!], [[events[1]!, "invalid_transition"]]) } } });
    const again = await post("/station/grants/v1/evidence/scans", envelope);
    expect(again.body).toMatchObject({ outcome: "duplicate", reconciliation: first.body.reconciliation });
    expect(bo.control.sync.labelEvents()).toHaveLength(2);
  });
});
