// Two manifests of one snapshot differ only in the repack SSCC facts: the
// device's live block, how far it is used and which blocks were revoked.
// Merging keeps every serial the station may already have printed out of
// reach of a later block, and refuses any answer that would hand one out
// twice. Everything else of a snapshot is fixed for ever.
import { InventoryProtocolError } from "../protocol/errors";
import { parseInventoryManifest } from "../protocol/parsers";
import type { InventoryManifest, InventoryRevokedBlock, InventorySsccBlock } from "../protocol/records";

export const IMMUTABLE_MANIFEST_MISMATCH = "inventory snapshot immutable manifest mismatch";
export const UNSAFE_SSCC_TRANSITION = "unsafe inventory SSCC transition";
export const UNSAFE_SSCC_ALLOCATION_IDENTITY = "unsafe inventory SSCC allocation identity";
export const UNSAFE_SSCC_REVOCATION_IDENTITY = "unsafe inventory SSCC revocation identity";
export const UNSAFE_SSCC_REVOCATION_ORDER = "unsafe inventory SSCC revocation order";
export const UNSAFE_LEGACY_SSCC_TRANSITION = "unsafe legacy inventory SSCC transition";
export const ACTIVE_MANIFEST_MISSING = "active inventory manifest is missing";
export const ACTIVE_MANIFEST_INVALID = "active inventory manifest is invalid";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// JSON text with sorted keys, so a stored manifest written in another key
// order compares equal to the same facts.
function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value !== null && typeof value === "object") {
    const record = value as Record<string, unknown>;
    return `{${Object.keys(record)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(record[k])}`)
      .join(",")}}`;
  }
  return JSON.stringify(value ?? null);
}

function withoutSscc(manifest: Record<string, unknown>): Record<string, unknown> {
  const { sscc: _s, ssccRevokedFrom: _f, ssccRevokedBlocks: _b, ...rest } = manifest;
  return rest;
}

const fail = (text: string): never => {
  throw new InventoryProtocolError(text);
};

const sameRange = (a: { fromSerial: number; toSerial: number }, b: { fromSerial: number; toSerial: number }) =>
  a.fromSerial === b.fromSerial && a.toSerial === b.toSerial;

const sameBlockIdentity = (a: InventorySsccBlock, b: InventorySsccBlock) =>
  a.issuerPrefix === b.issuerPrefix && a.extensionDigit === b.extensionDigit && sameRange(a, b);

const maxOrNull = (a: number | null, b: number | null): number | null => (a === null ? b : b === null ? a : Math.max(a, b));

function unionRevokedFrom(a: readonly number[], b: readonly number[]): number[] {
  return [...new Set([...a, ...b])].sort((x, y) => x - y);
}

function unionRevokedBlocks(a: readonly InventoryRevokedBlock[], b: readonly InventoryRevokedBlock[]): InventoryRevokedBlock[] {
  const byOrder = new Map<number, InventoryRevokedBlock>();
  for (const block of [...a, ...b]) {
    const known = byOrder.get(block.allocationOrder);
    if (known !== undefined && !sameRange(known, block)) fail(UNSAFE_SSCC_REVOCATION_IDENTITY);
    byOrder.set(block.allocationOrder, { allocationOrder: block.allocationOrder, fromSerial: block.fromSerial, toSerial: block.toSerial });
  }
  return [...byOrder.values()].sort((x, y) => x.allocationOrder - y.allocationOrder);
}

interface SsccFacts {
  sscc: InventorySsccBlock | null;
  ssccRevokedFrom: number[];
  ssccRevokedBlocks: InventoryRevokedBlock[];
}

const isFullyConsumed = (block: InventorySsccBlock) => block.consumedThroughSerial === block.toSerial;

// A manifest stored before revoked blocks were listed, made current against
// the incoming one.
function currentFormOf(stored: Record<string, unknown>, incoming: InventoryManifest): SsccFacts {
  if (incoming.mode === "check") return { sscc: null, ssccRevokedFrom: [], ssccRevokedBlocks: [] };
  const block = stored.sscc as InventorySsccBlock | null | undefined;
  const next = incoming.sscc;
  if (block === null || block === undefined || typeof block !== "object" || next === null) return fail(ACTIVE_MANIFEST_INVALID);
  const legacy: InventorySsccBlock = { ...block, allocationOrder: next.allocationOrder };
  const revokedFrom = Array.isArray(stored.ssccRevokedFrom) ? (stored.ssccRevokedFrom as number[]) : [];
  if (sameBlockIdentity(legacy, next)) {
    return {
      sscc: { ...next, consumedThroughSerial: maxOrNull(legacy.consumedThroughSerial ?? null, next.consumedThroughSerial) },
      ssccRevokedFrom: revokedFrom,
      ssccRevokedBlocks: [],
    };
  }
  const revoked = incoming.ssccRevokedBlocks.some((b) => b.allocationOrder < next.allocationOrder && sameRange(b, legacy));
  if (revoked || isFullyConsumed(legacy)) return { sscc: next, ssccRevokedFrom: revokedFrom, ssccRevokedBlocks: [] };
  return fail(UNSAFE_LEGACY_SSCC_TRANSITION);
}

function storedFacts(stored: Record<string, unknown>, incoming: InventoryManifest): SsccFacts {
  if (!Array.isArray(stored.ssccRevokedBlocks)) return currentFormOf(stored, incoming);
  return {
    sscc: (stored.sscc ?? null) as InventorySsccBlock | null,
    ssccRevokedFrom: Array.isArray(stored.ssccRevokedFrom) ? (stored.ssccRevokedFrom as number[]) : [],
    ssccRevokedBlocks: stored.ssccRevokedBlocks as InventoryRevokedBlock[],
  };
}

function mergeSscc(stored: SsccFacts, incoming: InventoryManifest): SsccFacts {
  const [held, next] = [stored.sscc, incoming.sscc];
  if (held === null || next === null) return fail(UNSAFE_SSCC_TRANSITION);
  if (next.allocationOrder === held.allocationOrder) {
    if (!sameBlockIdentity(held, next)) fail(UNSAFE_SSCC_ALLOCATION_IDENTITY);
    return {
      sscc: { ...next, consumedThroughSerial: maxOrNull(held.consumedThroughSerial, next.consumedThroughSerial) },
      ssccRevokedFrom: unionRevokedFrom(stored.ssccRevokedFrom, incoming.ssccRevokedFrom),
      ssccRevokedBlocks: unionRevokedBlocks(stored.ssccRevokedBlocks, incoming.ssccRevokedBlocks),
    };
  }
  if (next.allocationOrder > held.allocationOrder) {
    const revoked = incoming.ssccRevokedBlocks.some((b) => b.allocationOrder === held.allocationOrder && sameRange(b, held));
    if (!revoked && !isFullyConsumed(held)) fail(UNSAFE_SSCC_TRANSITION);
    return {
      sscc: next,
      ssccRevokedFrom: [...incoming.ssccRevokedFrom],
      ssccRevokedBlocks: unionRevokedBlocks(stored.ssccRevokedBlocks, incoming.ssccRevokedBlocks),
    };
  }
  // A stale answer: what the station already holds stays.
  return stored;
}

/** The stored manifest JSON as a record, or the "missing" / "invalid" failure. */
export function readStoredManifest(json: string | null | undefined): Record<string, unknown> {
  if (json === null || json === undefined) return fail(ACTIVE_MANIFEST_MISSING);
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return fail(ACTIVE_MANIFEST_INVALID);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return fail(ACTIVE_MANIFEST_INVALID);
  return value as Record<string, unknown>;
}

/** The manifest to keep for a snapshot given the one stored and a newer answer for the same snapshot. */
export function mergeInventoryManifest(stored: Record<string, unknown>, incoming: InventoryManifest): InventoryManifest {
  const facts = storedFacts(stored, incoming);
  if (canonical(withoutSscc(stored)) !== canonical(withoutSscc(incoming as unknown as Record<string, unknown>))) {
    fail(IMMUTABLE_MANIFEST_MISMATCH);
  }
  if (incoming.mode === "check") {
    return Array.isArray(stored.ssccRevokedBlocks) ? (stored as unknown as InventoryManifest) : { ...incoming, ...facts };
  }
  const merged = mergeSscc(facts, incoming);
  const liveOrder = merged.sscc?.allocationOrder ?? 0;
  if (merged.ssccRevokedBlocks.some((b) => b.allocationOrder >= liveOrder)) fail(UNSAFE_SSCC_REVOCATION_ORDER);
  return parseInventoryManifest({ ...incoming, ...merged } as unknown as Json);
}
