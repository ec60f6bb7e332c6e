// @vitest-environment node
import { describe, expect, it } from "vitest";
import { parseEvidenceRecoveryPurpose, parseReplacementFence, REPLACEMENT_RECORD_TEXT } from "./replacementWire";

const FENCE = { version: 1, executionId: "A1B2C3D4-0000-4000-8000-000000000001", credentialEpoch: 3, newWorkAllowedAt: 2000, serverTime: 1000 };
const PURPOSE = {
  version: 1,
  purpose: "replacement_evidence_recovery",
  operatorRoster: "preserve_sealed",
  executionId: "A1B2C3D4-0000-4000-8000-000000000001",
  intentId: "a1b2c3d4-0000-4000-8000-000000000002",
  credentialEpoch: 1,
  requestedAt: "2030-01-01T00:00:00Z",
  expiresAt: "2030-01-02T00:00:00.000Z",
};

let deep: unknown = 0;
for (let i = 0; i < 100_000; i++) deep = { fence: deep };

describe("the replacement boundary record", () => {
  it("lower-cases the execution id", () => {
    expect(parseReplacementFence(FENCE).executionId).toBe(FENCE.executionId.toLowerCase());
  });

  it.each<[string, unknown]>([
    ["a member too many", { ...FENCE, extra: 1 }],
    ["a member missing", { ...FENCE, serverTime: undefined }],
    ["version 2", { ...FENCE, version: 2 }],
    ["epoch 0", { ...FENCE, credentialEpoch: 0 }],
    ["an epoch past 2^53-1", { ...FENCE, credentialEpoch: 2 ** 53 }],
    ["a negative time", { ...FENCE, serverTime: -1 }],
    ["a fractional time", { ...FENCE, newWorkAllowedAt: 1.5 }],
    ["a time as text", { ...FENCE, serverTime: "1000" }],
    ["an execution id that is no UUID", { ...FENCE, executionId: "\ud800" }],
    ["an array", [FENCE]],
    ["deep nesting", deep],
    ["null", null],
  ])("%s: refused", (_name, value) => {
    expect(() => parseReplacementFence(value)).toThrow(REPLACEMENT_RECORD_TEXT.fence);
  });
});

describe("the evidence recovery purpose", () => {
  it("keeps its ids as sent", () => {
    expect(parseEvidenceRecoveryPurpose(PURPOSE)).toEqual(PURPOSE);
  });

  it.each<[string, unknown, string]>([
    ["an expiry before issuance", { ...PURPOSE, expiresAt: "2029-12-31T23:59:59Z" }, REPLACEMENT_RECORD_TEXT.expiry],
    ["an expiry at issuance", { ...PURPOSE, expiresAt: PURPOSE.requestedAt }, REPLACEMENT_RECORD_TEXT.expiry],
    ["a local time", { ...PURPOSE, requestedAt: "2030-01-01T00:00:00+03:00" }, REPLACEMENT_RECORD_TEXT.purpose],
    ["an impossible date", { ...PURPOSE, requestedAt: "2030-13-01T00:00:00Z" }, REPLACEMENT_RECORD_TEXT.purpose],
    ["another purpose", { ...PURPOSE, purpose: "replacement" }, REPLACEMENT_RECORD_TEXT.purpose],
    ["another roster rule", { ...PURPOSE, operatorRoster: "replace" }, REPLACEMENT_RECORD_TEXT.purpose],
    ["a member too many", { ...PURPOSE, extra: true }, REPLACEMENT_RECORD_TEXT.purpose],
    ["epoch as text", { ...PURPOSE, credentialEpoch: "1" }, REPLACEMENT_RECORD_TEXT.purpose],
    ["a huge text", { ...PURPOSE, intentId: "a".repeat(5_000_000) }, REPLACEMENT_RECORD_TEXT.purpose],
  ])("%s: refused with its text", (_name, value, text) => {
    expect(() => parseEvidenceRecoveryPurpose(value)).toThrow(text);
  });
});
