// Merging a later manifest of one snapshot: only the SSCC facts may move,
// and never so that a serial the station may have used is handed out again.
import { describe, expect, it } from "vitest";
import { checkManifest, repackManifest, ssccBlock } from "../../../../test/fixtures/floor/inventory/inventoryFixtures";
import {
  IMMUTABLE_MANIFEST_MISMATCH,
  mergeInventoryManifest,
  UNSAFE_LEGACY_SSCC_TRANSITION,
  UNSAFE_SSCC_ALLOCATION_IDENTITY,
  UNSAFE_SSCC_TRANSITION,
} from "./manifestMerge";
import { parseInventoryManifest } from "../protocol/parsers";

const stored = (over: Record<string, unknown> = {}) => JSON.parse(JSON.stringify(repackManifest(over))) as Record<string, unknown>;
const incoming = (over: Record<string, unknown> = {}) => parseInventoryManifest(repackManifest(over));
const nextBlock = (over: Record<string, unknown> = {}) => ssccBlock({ allocationOrder: 4, fromSerial: 200, toSerial: 299, ...over });
const revokedThree = { allocationOrder: 3, fromSerial: 100, toSerial: 199 };
const revokedBlocks = (extra: object[] = []) => [
  { allocationOrder: 1, fromSerial: 0, toSerial: 49 },
  { allocationOrder: 2, fromSerial: 50, toSerial: 99 },
  ...extra,
];

describe("mergeInventoryManifest", () => {
  it("keeps the larger use of the same block", () => {
    const merged = mergeInventoryManifest(stored({ sscc: ssccBlock({ consumedThroughSerial: 150 }) }), incoming({ sscc: ssccBlock({ consumedThroughSerial: 120 }) }));
    expect(merged.sscc?.consumedThroughSerial).toBe(150);
  });

  it.each([
    ["the old block is listed as revoked", ssccBlock(), revokedBlocks([revokedThree]), null],
    ["the old block is fully used", ssccBlock({ consumedThroughSerial: 199 }), revokedBlocks(), null],
    ["the old block is neither revoked nor used up", ssccBlock({ consumedThroughSerial: 150 }), revokedBlocks(), UNSAFE_SSCC_TRANSITION],
  ])("takes a block of a higher allocation order when %s", (_name, held, revoked, error) => {
    const merge = () => mergeInventoryManifest(stored({ sscc: held }), incoming({ sscc: nextBlock(), ssccRevokedBlocks: revoked, ssccRevokedFrom: [0, 50, 100] }));
    if (error === null) expect(merge().sscc).toEqual(nextBlock());
    else expect(merge).toThrow(error);
  });

  it("keeps what it holds against a stale answer of a lower allocation order", () => {
    const held = nextBlock();
    const merged = mergeInventoryManifest(stored({ sscc: held, ssccRevokedBlocks: revokedBlocks([revokedThree]), ssccRevokedFrom: [0, 50, 100] }), incoming());
    expect(merged.sscc).toEqual(held);
  });

  it.each([
    ["another range under the same allocation order", stored({ sscc: ssccBlock({ toSerial: 198 }) }), incoming(), UNSAFE_SSCC_ALLOCATION_IDENTITY],
    ["another product name", stored({ productName: "Yogurt" }), incoming(), IMMUTABLE_MANIFEST_MISMATCH],
    ["a legacy block that is neither the new one, revoked nor used up", { ...stored({ sscc: ssccBlock({ fromSerial: 500, toSerial: 599 }) }), ssccRevokedBlocks: undefined }, incoming(), UNSAFE_LEGACY_SSCC_TRANSITION],
  ])("refuses %s", (_name, held, next, error) => {
    expect(() => mergeInventoryManifest(held as Record<string, unknown>, next)).toThrow(error);
  });

  it("keeps a check manifest as stored", () => {
    const held = JSON.parse(JSON.stringify(checkManifest())) as Record<string, unknown>;
    expect(mergeInventoryManifest(held, parseInventoryManifest(checkManifest()))).toEqual(held);
  });
});
