// The digests that bind an inventory snapshot and the station's event
// batches: SHA-256 over compact JSON whose keys are written in one fixed
// order (never sorted), so both sides can rebuild the exact text.
import { sha256Hex } from "../../../devices/codes/digest";
import { parseOrFail, InventoryProtocolError } from "./errors";
import {
  InventoryEventBatchPayloadSchema,
  repackActionShapes,
  type InventoryEvent,
  type InventoryEventBatchPayload,
  type InventorySnapshotCode,
  type RepackAction,
} from "./records";

export const CONTENT_ORDER_REQUIRED = "Inventory snapshot content requires strict code-hash order";
export const BATCH_PAYLOAD_INVALID = "Invalid inventory event batch payload";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// JSON.stringify writes string keys in insertion order, so each writer below
// builds its record key by key in the protocol's order.
function codeJson(code: InventorySnapshotCode): Json {
  return {
    codeHash: code.codeHash,
    canonicalRaw: code.canonicalRaw,
    gtin14: code.gtin14,
    serial: code.serial,
    sourceStatus: code.sourceStatus,
    sourceState: code.sourceState,
    sourceProductionDate: code.sourceProductionDate,
    parentSscc: code.parentSscc,
    expected: code.expected,
    protected: code.protected,
  };
}

function repackJson(repack: RepackAction): Json {
  const out: { [key: string]: Json } = { action: repack.action };
  const values = repack as unknown as Record<string, Json>;
  for (const key of Object.keys(repackActionShapes[repack.action])) out[key] = values[key] ?? null;
  return out;
}

function eventJson(event: InventoryEvent): Json {
  const out: { [key: string]: Json } = {
    eventId: event.eventId,
    deviceSequence: event.deviceSequence,
    operatorId: event.operatorId,
    scannedAt: event.scannedAt,
    kind: event.kind,
    normalizedIdentity: event.normalizedIdentity,
    codeHash: event.codeHash,
    canonicalRaw: event.canonicalRaw,
    activeProductionDate: event.activeProductionDate,
    localVerdict: event.localVerdict,
  };
  if (event.repack !== undefined) out.repack = repackJson(event.repack);
  return out;
}

export function inventoryContentText(codes: readonly InventorySnapshotCode[]): string {
  for (let i = 1; i < codes.length; i++) {
    if (!(codes[i - 1]!.codeHash < codes[i]!.codeHash)) {
      throw new InventoryProtocolError(CONTENT_ORDER_REQUIRED, [{ path: `${i}.codeHash`, message: "not after the previous code" }]);
    }
  }
  return JSON.stringify({ version: 1, items: codes.map(codeJson) });
}

/** The digest of a snapshot's whole content; the codes must come in strictly ascending hash order. */
export function inventoryContentDigest(codes: readonly InventorySnapshotCode[]): string {
  return sha256Hex(inventoryContentText(codes));
}

export interface InventoryPageContent {
  readonly snapshotId: string;
  readonly snapshotFixedAt: string;
  readonly contentDigest: string;
  readonly cursor: string | null;
  readonly items: readonly InventorySnapshotCode[];
  readonly nextCursor: string | null;
}

export function inventoryPageText(page: InventoryPageContent): string {
  return JSON.stringify({
    version: 1,
    snapshotId: page.snapshotId,
    snapshotFixedAt: page.snapshotFixedAt,
    contentDigest: page.contentDigest,
    cursor: page.cursor,
    items: page.items.map(codeJson),
    nextCursor: page.nextCursor,
  });
}

/** The digest a code page carries as `pageDigest`. */
export function inventoryPageDigest(page: InventoryPageContent): string {
  return sha256Hex(inventoryPageText(page));
}

export function inventoryBatchText(payload: unknown): string {
  const batch: InventoryEventBatchPayload = parseOrFail(InventoryEventBatchPayloadSchema, payload, BATCH_PAYLOAD_INVALID);
  return JSON.stringify({
    snapshotId: batch.snapshotId,
    snapshotRevision: batch.snapshotRevision,
    sequenceCeiling: batch.sequenceCeiling,
    pendingEventCount: batch.pendingEventCount,
    openBoxCount: batch.openBoxCount,
    events: batch.events.map(eventJson),
  });
}

/** The digest a batch carries as `payloadDigest`: over the batch without its id and digest, checked first. */
export function inventoryBatchDigest(payload: unknown): string {
  return sha256Hex(inventoryBatchText(payload));
}
