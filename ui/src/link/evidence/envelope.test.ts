import { describe, expect, it } from "vitest";
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { buildEvidenceEnvelope, EVIDENCE_ENVELOPE_INVALID } from "./envelope";
import { readEvidenceReceipt } from "./pin";
import { evidenceEnvelopeSchema, isEventPointer, type GrantLink } from "./schemas";
import { EVIDENCE_RECEIPT_SHAPE_ERROR, EVIDENCE_TEXT, EvidenceRecoveryRequiredError, isEvidenceFailure } from "./texts";

const G1 = "3f1c2b6e-8d4a-4c1e-9b2f-0a1b2c3d4e5f";
const G2 = "7a9e0c4d-1b2f-4e3a-8c5d-6f7a8b9c0d1e";
const RECEIPT_ID = "11111111-2222-4333-8444-555555555555";
const payload = { batchId: "b-1", items: [{ raw: "A" }, { raw: "B" }], serialsLeft: 3 };
const link = (pointer: string, grantId: string, compact: string | null = `compact-${grantId}`): GrantLink => ({ pointer, grantId, compact });

describe("buildEvidenceEnvelope", () => {
  it("digests the payload canonically, lists each token once in first-seen order and maps every pointer", () => {
    const envelope = buildEvidenceEnvelope("b-1", payload, [
      link("/items/0#shift.scan.v1", G1),
      link("/items/1#shift.scan.v1", G2),
      link("/boxes/0#shift.box.close.v1", G1),
    ]);
    expect(envelope).toEqual({
      protocol: "offline-grants-v1",
      batchId: "b-1",
      payloadDigest: canonicalJsonDigest(payload),
      grants: [`compact-${G1}`, `compact-${G2}`],
      eventGrants: { "/items/0#shift.scan.v1": G1, "/items/1#shift.scan.v1": G2, "/boxes/0#shift.box.close.v1": G1 },
      payload,
    });
    expect(evidenceEnvelopeSchema.safeParse(envelope).success).toBe(true);
  });

  it("accepts the same link twice", () => {
    const twice = [link("/items/0#shift.scan.v1", G1), link("/items/0#shift.scan.v1", G1)];
    expect(buildEvidenceEnvelope("b-1", payload, twice).grants).toHaveLength(1);
  });

  it.each<[string, GrantLink[], string]>([
    ["a link without its token", [link("/items/0#shift.scan.v1", G1, null)], EVIDENCE_TEXT.grantUnavailable],
    ["one grant id with two tokens", [link("/items/0#shift.scan.v1", G1, "a"), link("/items/1#shift.scan.v1", G1, "b")], EVIDENCE_TEXT.grantIdentityConflict],
    ["one pointer linked to two grants", [link("/items/0#shift.scan.v1", G1), link("/items/0#shift.scan.v1", G2)], EVIDENCE_TEXT.eventLinkConflict],
    ["a grant id that is no UUID", [link("/items/0#shift.scan.v1", "task-1")], EVIDENCE_ENVELOPE_INVALID],
    ["a pointer of another form", [link("items/0#shift.scan.v1", G1)], EVIDENCE_ENVELOPE_INVALID],
    ["a token over 65,536 characters", [link("/items/0#shift.scan.v1", G1, "x".repeat(65_537))], EVIDENCE_ENVELOPE_INVALID],
  ])("refuses %s", (_, links, text) => {
    expect(() => buildEvidenceEnvelope("b-1", payload, links)).toThrow(text);
  });

  it("refuses 129 distinct tokens, a batch id of 201 characters and a payload that is not JSON", () => {
    const many = Array.from({ length: 129 }, (_, i) => link(`/items/${i}#shift.scan.v1`, `${G1.slice(0, -3)}${String(i).padStart(3, "0")}`));
    expect(() => buildEvidenceEnvelope("b-1", payload, many)).toThrow(EVIDENCE_ENVELOPE_INVALID);
    expect(() => buildEvidenceEnvelope("b".repeat(201), payload, [])).toThrow(EVIDENCE_ENVELOPE_INVALID);
    expect(() => buildEvidenceEnvelope("b-1", { n: Number.NaN }, [])).toThrow(EVIDENCE_ENVELOPE_INVALID);
  });
});

describe("event pointers", () => {
  it.each<[string, boolean]>([
    ["/items/3#shift.scan.v1", true],
    ["/#shift.close.v1", true],
    ["/events/0#inventory.scan.v1", true],
    ["/items/3#shift.unknown.v1", false],
    ["/items/3", false],
    ["/items//3#shift.scan.v1", false],
    ["/items/3#shift.scan.v1#shift.scan.v1", false],
    ["/items/~2#shift.scan.v1", false],
    ["", false],
  ])("%j is a pointer: %s", (pointer, ok) => {
    expect(isEventPointer(pointer)).toBe(ok);
  });
});

describe("readEvidenceReceipt", () => {
  const envelope = buildEvidenceEnvelope("b-1", payload, []);
  const receipt = (change: Record<string, unknown> = {}, reconciliation: Record<string, unknown> = {}) => ({
    protocol: "offline-grants-v1",
    batchId: "b-1",
    outcome: "accepted",
    reason: null,
    receiptId: RECEIPT_ID,
    reconciliation: { status: "applied", statusCode: 200, result: { applied: 2 }, ...reconciliation },
    ...change,
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, unknown]>([
    ["an accepted, applied batch", {}, {}, { applied: 2 }],
    ["a duplicate", { outcome: "duplicate" }, {}, { applied: 2 }],
    ["status code 204", {}, { statusCode: 204, result: null }, null],
    ["a rejected batch with 200", {}, { status: "rejected" }, { applied: 2 }],
  ])("gives %s its result", (_, change, reconciliation, result) => {
    expect(readEvidenceReceipt(receipt(change, reconciliation), envelope).native).toEqual({ result });
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["quarantined", { outcome: "quarantined", reason: "policy" }, {}],
    ["not applied", {}, { status: "not_applied" }],
    ["status code 409", {}, { statusCode: 409 }],
    ["no status code", {}, { statusCode: null }],
  ])("gives a receipt %s no result", (_, change, reconciliation) => {
    expect(readEvidenceReceipt(receipt(change, reconciliation), envelope).native).toBeNull();
  });

  it("refuses a receipt for another batch", () => {
    expect(() => readEvidenceReceipt(receipt({ batchId: "b-2" }), envelope)).toThrow(EVIDENCE_TEXT.receiptBatchMismatch);
  });

  let deep: unknown = null;
  for (let i = 0; i < 10_000; i++) deep = [deep];
  it.each<[string, unknown]>([
    ["nothing", undefined],
    ["a list", []],
    ["an unknown member", receipt({ extra: 1 })],
    ["a reconciliation without result", receipt({}, { result: undefined })],
    ["an outcome of another name", receipt({ outcome: "ok" })],
    ["a status code of 600", receipt({}, { statusCode: 600 })],
    ["a receipt id that is no UUID", receipt({ receiptId: "r-1" })],
    ["another protocol", receipt({ protocol: "v2" })],
    ["a result nested 10,000 deep", receipt({}, { result: deep })],
  ])("refuses %s as a receipt", (_, value) => {
    expect(() => readEvidenceReceipt(value, envelope)).toThrow(EVIDENCE_RECEIPT_SHAPE_ERROR);
  });
});

describe("the recovery error", () => {
  it("carries the reason in its message and counts as an evidence failure", () => {
    const err = new EvidenceRecoveryRequiredError("not_applied");
    expect(err.message).toBe("station evidence requires recovery: not_applied");
    expect(isEvidenceFailure(err)).toBe(true);
    expect(isEvidenceFailure(new Error(EVIDENCE_TEXT.pinChanged))).toBe(true);
    expect(isEvidenceFailure(new Error("station: sync batch failed"))).toBe(false);
  });
});
