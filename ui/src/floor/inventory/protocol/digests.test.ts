// @vitest-environment node
import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import {
  inventoryBatchDigest,
  inventoryBatchText,
  inventoryContentDigest,
  inventoryContentText,
  inventoryPageDigest,
  inventoryPageText,
} from "./digests";
import { InventoryProtocolError } from "./errors";
import { parseInventoryEventBatch } from "./parsers";
import type { InventoryEvent, InventorySnapshotCode } from "./records";

const sha256 = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

// The same record with its keys in reverse alphabetical order: the digests
// must not depend on the order a record was built in.
function scrambled<T extends object>(record: T): T {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(record).sort().reverse()) {
    const value = (record as Record<string, unknown>)[key];
    out[key] = typeof value === "object" && value !== null && !Array.isArray(value) ? scrambled(value) : value;
  }
  return out as T;
}

const A = "00000000000000000000000000000000000000000000000000000000000000a1";
const B = "00000000000000000000000000000000000000000000000000000000000000b2";

const codeA: InventorySnapshotCode = scrambled({
  codeHash: A,
  canonicalRaw: "010460123400001721АБВ\u001d91EE10\u001d92q+/=",
  gtin14: "04601234000017",
  serial: "АБВ",
  sourceStatus: "INTRODUCED",
  sourceState: null,
  sourceProductionDate: "2026-11-10",
  parentSscc: "046012345600000429",
  expected: true,
  protected: false,
});
const codeB: InventorySnapshotCode = scrambled({
  codeHash: B,
  canonicalRaw: '010460123400001721x"y\\z',
  gtin14: "04601234000017",
  serial: 'x"y\\z',
  sourceStatus: "INTRODUCED",
  sourceState: "MOVING_BY_UD",
  sourceProductionDate: null,
  parentSscc: null,
  expected: false,
  protected: true,
});

const CODE_A_JSON = String.raw`{"codeHash":"00000000000000000000000000000000000000000000000000000000000000a1","canonicalRaw":"010460123400001721АБВ\u001d91EE10\u001d92q+/=","gtin14":"04601234000017","serial":"АБВ","sourceStatus":"INTRODUCED","sourceState":null,"sourceProductionDate":"2026-11-10","parentSscc":"046012345600000429","expected":true,"protected":false}`;
const CODE_B_JSON = String.raw`{"codeHash":"00000000000000000000000000000000000000000000000000000000000000b2","canonicalRaw":"010460123400001721x\"y\\z","gtin14":"04601234000017","serial":"x\"y\\z","sourceStatus":"INTRODUCED","sourceState":"MOVING_BY_UD","sourceProductionDate":null,"parentSscc":null,"expected":false,"protected":true}`;

describe("inventoryContentDigest", () => {
  const golden = `{"version":1,"items":[${CODE_A_JSON},${CODE_B_JSON}]}`;

  it("is the SHA-256 of the codes in the fixed key order", () => {
    expect(inventoryContentText([codeA, codeB])).toBe(golden);
    expect(inventoryContentDigest([codeA, codeB])).toBe(sha256(golden));
    expect(inventoryContentDigest([])).toBe(sha256(`{"version":1,"items":[]}`));
  });

  it.each([
    ["codes in descending order", [codeB, codeA]],
    ["one code twice", [codeA, codeA]],
  ])("refuses %s", (_name, codes) => {
    const run = () => inventoryContentDigest(codes);
    expect(run).toThrow(InventoryProtocolError);
    expect(run).toThrow("Inventory snapshot content requires strict code-hash order");
  });

  it("gives one digest for codes that arrive in any order once they are sorted", () => {
    const sorted = (codes: InventorySnapshotCode[]) => [...codes].sort((x, y) => (x.codeHash < y.codeHash ? -1 : 1));
    expect(inventoryContentDigest(sorted([codeB, codeA]))).toBe(inventoryContentDigest([codeA, codeB]));
  });
});

describe("inventoryPageDigest", () => {
  it("is the SHA-256 of the page in the fixed key order, ids as they came", () => {
    const page = scrambled({
      snapshotId: "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0",
      snapshotFixedAt: "2026-12-01T08:00:00.000Z",
      contentDigest: B,
      cursor: null,
      items: [codeA],
      nextCursor: A,
    });
    const golden = String.raw`{"version":1,"snapshotId":"1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0","snapshotFixedAt":"2026-12-01T08:00:00.000Z","contentDigest":"00000000000000000000000000000000000000000000000000000000000000b2","cursor":null,"items":[` + CODE_A_JSON + String.raw`],"nextCursor":"00000000000000000000000000000000000000000000000000000000000000a1"}`;
    expect(inventoryPageText(page)).toBe(golden);
    expect(inventoryPageDigest(page)).toBe(sha256(golden));
  });
});

describe("inventoryBatchDigest", () => {
  const box = "5a6b7c8d-9e0f-4a1b-9c2d-3e4f5a6b7c8d";
  const events: InventoryEvent[] = [
    scrambled({
      eventId: "7d1e2f30-4152-4637-8a9b-acbdcedf0011",
      deviceSequence: 3,
      operatorId: "8e2f3041-5263-4748-9bac-bdcedf001122",
      scannedAt: "2026-12-01T12:00:01+03:00",
      kind: "item" as const,
      normalizedIdentity: `item:${A}`,
      codeHash: A,
      canonicalRaw: "010460123400001721АБВ",
      activeProductionDate: null,
      localVerdict: "expected" as const,
    }),
    scrambled({
      eventId: "7d1e2f30-4152-4637-8a9b-acbdcedf0012",
      deviceSequence: 4,
      operatorId: "8e2f3041-5263-4748-9bac-bdcedf001122",
      scannedAt: "2026-12-01T09:00:02.500Z",
      kind: "old_box" as const,
      normalizedIdentity: "old_box:046012345600000429",
      codeHash: null,
      canonicalRaw: "046012345600000429",
      activeProductionDate: "2026-11-10",
      localVerdict: "unknown" as const,
      repack: { action: "open-box" as const, boxId: box, oldSscc: "046012345600000429", newSscc: "046012345600000436", capacity: 12, productionDate: "2026-11-10" },
    }),
    scrambled({
      eventId: "7d1e2f30-4152-4637-8a9b-acbdcedf0013",
      deviceSequence: 6,
      operatorId: "8e2f3041-5263-4748-9bac-bdcedf001122",
      scannedAt: "2026-12-01T09:05:00Z",
      kind: "repack_action" as const,
      normalizedIdentity: `repack_action:print-outcome:${box}:1`,
      codeHash: null,
      canonicalRaw: null,
      activeProductionDate: null,
      localVerdict: "repack-action" as const,
      repack: {
        action: "print-outcome" as const,
        boxId: box,
        sscc: "046012345600000436",
        attemptId: "9f304152-6374-4859-acbd-cedf00112233",
        attemptNumber: 1,
        result: "failed" as const,
        errorCode: "transport_failed" as const,
        attemptedAt: "2026-12-01T09:04:58Z",
        completedAt: "2026-12-01T09:04:59Z",
      },
    }),
  ];
  const payload = scrambled({
    snapshotId: "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0",
    snapshotRevision: 1 as const,
    sequenceCeiling: 6,
    pendingEventCount: 2,
    openBoxCount: 1,
    events,
  });
  const golden = String.raw`{"snapshotId":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","snapshotRevision":1,"sequenceCeiling":6,"pendingEventCount":2,"openBoxCount":1,"events":[{"eventId":"7d1e2f30-4152-4637-8a9b-acbdcedf0011","deviceSequence":3,"operatorId":"8e2f3041-5263-4748-9bac-bdcedf001122","scannedAt":"2026-12-01T12:00:01+03:00","kind":"item","normalizedIdentity":"item:00000000000000000000000000000000000000000000000000000000000000a1","codeHash":"00000000000000000000000000000000000000000000000000000000000000a1","canonicalRaw":"010460123400001721АБВ","activeProductionDate":null,"localVerdict":"expected"},{"eventId":"7d1e2f30-4152-4637-8a9b-acbdcedf0012","deviceSequence":4,"operatorId":"8e2f3041-5263-4748-9bac-bdcedf001122","scannedAt":"2026-12-01T09:00:02.500Z","kind":"old_box","normalizedIdentity":"old_box:046012345600000429","codeHash":null,"canonicalRaw":"046012345600000429","activeProductionDate":"2026-11-10","localVerdict":"unknown","repack":{"action":"open-box","boxId":"5a6b7c8d-9e0f-4a1b-9c2d-3e4f5a6b7c8d","oldSscc":"046012345600000429","newSscc":"046012345600000436","capacity":12,"productionDate":"2026-11-10"}},{"eventId":"7d1e2f30-4152-4637-8a9b-acbdcedf0013","deviceSequence":6,"operatorId":"8e2f3041-5263-4748-9bac-bdcedf001122","scannedAt":"2026-12-01T09:05:00Z","kind":"repack_action","normalizedIdentity":"repack_action:print-outcome:5a6b7c8d-9e0f-4a1b-9c2d-3e4f5a6b7c8d:1","codeHash":null,"canonicalRaw":null,"activeProductionDate":null,"localVerdict":"repack-action","repack":{"action":"print-outcome","boxId":"5a6b7c8d-9e0f-4a1b-9c2d-3e4f5a6b7c8d","sscc":"046012345600000436","attemptId":"9f304152-6374-4859-acbd-cedf00112233","attemptNumber":1,"result":"failed","errorCode":"transport_failed","attemptedAt":"2026-12-01T09:04:58Z","completedAt":"2026-12-01T09:04:59Z"}}]}`;

  it("is the SHA-256 of the payload in the fixed key order, repack only where present", () => {
    expect(inventoryBatchText(payload)).toBe(golden);
    expect(inventoryBatchDigest(payload)).toBe(sha256(golden));
  });

  it("is the digest a batch must carry", () => {
    const sent = { ...payload, batchId: "b-1", payloadDigest: sha256(golden) };
    expect(parseInventoryEventBatch(sent).payloadDigest).toBe(sha256(golden));
    const other = { ...sent, payloadDigest: sha256(golden.replace('"openBoxCount":1', '"openBoxCount":0')) };
    expect(() => parseInventoryEventBatch(other)).toThrow("Invalid inventory event batch");
  });
});
