// The batch of inventory events in flight: pinned in `station_meta` before
// it is sent, so that every retry after any failure sends exactly the same
// batch, and released only by the stored answer's receipt. A batch is
// either all events decided under offline grants (with the grant of each)
// or none: the two go on different routes.
import { canonicalJsonDigest } from "../../../devices/codes/canonical-json";
import { readOriginalEvidenceGrants, type EvidenceEvent, type GrantLink } from "../../../link/evidence";
import type { AtomicStatementInput, SqlValue, StationDb } from "../../../store/station-db";
import { inventoryBatchDigest } from "../protocol/digests";
import { parseInventoryEvent, parseInventoryEventBatch } from "../protocol/parsers";
import type { InventoryEvent, InventoryEventBatch } from "../protocol/records";
import { batchPinKey, type BatchPin, type PinnedOutboxRow } from "./receipts";

export const PIN_INVALID = "inventory outbox pin is invalid";
export const EVIDENCE_PIN_INVALID = "inventory evidence pin is invalid";
export const PAYLOAD_CHANGED = "inventory outbox payload changed";
export const PINNED_ROW_MISSING = "inventory outbox pinned row is missing";
export const SNAPSHOT_NOT_ACTIVE = "inventory outbox snapshot is not active";
export const TERMINAL_IDENTITY_MISSING = "inventory terminal identity is missing";
export const PAYLOAD_INVALID = "inventory outbox payload is invalid";
export const PIN_NOT_PERSISTED = "inventory outbox pin was not persisted";

export const INVENTORY_BATCH_SIZE = 100;

export type SyncPinDb = Pick<StationDb, "all" | "atomic">;

export const evidenceMetaKey = (batchId: string) => `inventory_sync_evidence_v1:${batchId}`;

export interface EvidenceMetadata {
  pinValue: string;
  negotiated: boolean;
  evidenceLinks: GrantLink[];
}

/** A pinned batch as read back: the pin, its exact text, and its evidence when it was decided under grants. */
export interface PinnedBatch {
  pin: BatchPin;
  pinValue: string;
  evidence: EvidenceMetadata | null;
}

export interface InventoryTerminal {
  deviceId: string;
  operatorId: string | null;
  progressCursor: string | null;
  progressResultRevision: number;
  updatedAt: string;
}

interface TerminalRow {
  device_id: string;
  operator_id: string | null;
  progress_cursor: string | null;
  progress_result_revision: number;
  updated_at: string;
}

/** This station's terminal row in the snapshot (exactly one), or null. */
export async function readInventoryTerminal(db: Pick<StationDb, "all">, inventoryId: string, snapshotId: string): Promise<InventoryTerminal | null> {
  const rows = await db.all<TerminalRow>(
    `SELECT device_id, operator_id, progress_cursor, progress_result_revision, updated_at
     FROM inventory_terminal_state WHERE inventory_id = ? AND snapshot_id = ? LIMIT 2`,
    [inventoryId, snapshotId],
  );
  if (rows.length !== 1) return null;
  const row = rows[0]!;
  return {
    deviceId: row.device_id,
    operatorId: row.operator_id,
    progressCursor: row.progress_cursor,
    progressResultRevision: Number(row.progress_result_revision),
    updatedAt: row.updated_at,
  };
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const hasExactly = (value: Record<string, unknown>, keys: readonly string[]) => {
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(value, k));
};

async function metaValue(db: Pick<StationDb, "all">, key: string): Promise<string | null> {
  const rows = await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [key]);
  return rows[0]?.value ?? null;
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The pin's record, held to this snapshot and device; throws PIN_INVALID.
function readPinRecord(pinValue: string, inventoryId: string, snapshotId: string, deviceId: string): BatchPin {
  const fail = (): never => {
    throw new Error(PIN_INVALID);
  };
  const value = parseJson(pinValue);
  if (!isRecord(value)) fail();
  const pin = value as Record<string, unknown>;
  if (pin.inventoryId !== undefined && pin.inventoryId !== inventoryId) fail();
  if (pin.snapshotId !== undefined && pin.snapshotId !== snapshotId) fail();
  if (pin.deviceId !== undefined && pin.deviceId !== deviceId) fail();
  let request: InventoryEventBatch;
  try {
    request = parseInventoryEventBatch(pin.request);
  } catch {
    return fail();
  }
  if (request.snapshotId !== snapshotId) fail();
  const rows = pin.outboxRows;
  if (!Array.isArray(rows) || rows.length !== request.events.length) fail();
  const outboxRows = (rows as unknown[]).map((row): PinnedOutboxRow => {
    if (!isRecord(row)) return fail();
    const { id, eventId, payloadJson } = row;
    if (typeof id !== "number" || !Number.isSafeInteger(id) || id <= 0 || typeof eventId !== "string" || typeof payloadJson !== "string") fail();
    return { id: id as number, eventId: eventId as string, payloadJson: payloadJson as string };
  });
  return { inventoryId, snapshotId, deviceId, request, outboxRows };
}

// The evidence metadata of a pinned batch, held to the pin's text; throws EVIDENCE_PIN_INVALID.
function readEvidenceMetadata(text: string, pinValue: string): EvidenceMetadata {
  const fail = (): never => {
    throw new Error(EVIDENCE_PIN_INVALID);
  };
  const stored = parseJson(text);
  if (!isRecord(stored) || !hasExactly(stored, ["metadata", "digest"])) return fail();
  const metadata = stored.metadata;
  if (!isRecord(metadata) || stored.digest !== canonicalJsonDigest(metadata)) return fail();
  if (!hasExactly(metadata, ["pinValue", "negotiated", "evidenceLinks"])) fail();
  if (metadata.pinValue !== pinValue || typeof metadata.negotiated !== "boolean" || !Array.isArray(metadata.evidenceLinks)) fail();
  const links = (metadata.evidenceLinks as unknown[]).map((link): GrantLink => {
    if (!isRecord(link) || !hasExactly(link, ["pointer", "grantId", "compact"])) return fail();
    const { pointer, grantId, compact } = link;
    if (typeof pointer !== "string" || typeof grantId !== "string" || typeof compact !== "string") fail();
    return { pointer: pointer as string, grantId: grantId as string, compact: compact as string };
  });
  return { pinValue, negotiated: metadata.negotiated as boolean, evidenceLinks: links };
}

interface OutboxRow {
  id: number;
  event_id: string;
  device_sequence: number;
  payload_json: string;
}

// Every pinned row still queued unchanged; a row already gone only when the
// server's verdict on its event is stored.
async function checkPinnedRows(db: Pick<StationDb, "all">, pin: BatchPin): Promise<void> {
  const rows = await db.all<OutboxRow & { verdict: string | null }>(
    `SELECT o.id, o.event_id, o.payload_json,
       (SELECT e.authoritative_verdict FROM inventory_scan_events_mirror e
        WHERE e.inventory_id = ?1 AND e.snapshot_id = ?2 AND e.event_id = json_extract(j.value, '$.eventId')) AS verdict
     FROM json_each(?3) j
     LEFT JOIN inventory_outbox o ON o.id = json_extract(j.value, '$.id') AND o.inventory_id = ?1 AND o.snapshot_id = ?2
     ORDER BY j.key`,
    [pin.inventoryId, pin.snapshotId, JSON.stringify(pin.outboxRows)],
  );
  pin.outboxRows.forEach((pinned, i) => {
    const row = rows[i];
    if (!row || row.id === null || row.id === undefined) {
      if (row?.verdict === null || row?.verdict === undefined) throw new Error(PINNED_ROW_MISSING);
      return;
    }
    if (row.event_id !== pinned.eventId || row.payload_json !== pinned.payloadJson) throw new Error(PAYLOAD_CHANGED);
  });
}

/** The pinned batch of the snapshot, checked against the outbox; null when none is pinned. */
export async function readPinnedBatch(db: Pick<StationDb, "all">, inventoryId: string, snapshotId: string, deviceId: string): Promise<PinnedBatch | null> {
  const pinValue = await metaValue(db, batchPinKey(inventoryId, snapshotId));
  if (pinValue === null) return null;
  const pin = readPinRecord(pinValue, inventoryId, snapshotId, deviceId);
  const metaText = await metaValue(db, evidenceMetaKey(pin.request.batchId));
  const evidence = metaText === null ? null : readEvidenceMetadata(metaText, pinValue);
  await checkPinnedRows(db, pin);
  return { pin, pinValue, evidence: evidence?.negotiated ? evidence : null };
}

// The grants behind each event, by the three event types an inventory event can stand for.
function evidenceEventsOf(event: InventoryEvent, index: number): EvidenceEvent[] {
  return [
    { eventId: event.eventId, pointer: `/events/${index}#inventory.scan.v1` },
    { eventId: `${event.eventId}#inventory.repack.v1`, pointer: `/events/${index}#inventory.repack.v1` },
    { eventId: `${event.eventId}#inventory.box.close.v1`, pointer: `/events/${index}#inventory.box.close.v1` },
  ];
}

async function activeSnapshotIs(db: Pick<StationDb, "all">, inventoryId: string, snapshotId: string): Promise<boolean> {
  const rows = await db.all<{ id: string | null; revision: number | null }>(
    "SELECT active_snapshot_id AS id, active_snapshot_revision AS revision FROM inventory_task_mirror WHERE inventory_id = ?",
    [inventoryId],
  );
  return rows[0]?.id === snapshotId && Number(rows[0]?.revision) === 1;
}

const countOf = async (db: Pick<StationDb, "all">, sql: string, values: SqlValue[]) =>
  Number((await db.all<{ n: number }>(sql, values))[0]?.n ?? 0);

/** Outbox rows of the snapshot still to be delivered. */
export const pendingInventoryEvents = (db: Pick<StationDb, "all">, inventoryId: string, snapshotId: string) =>
  countOf(db, "SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ?", [inventoryId, snapshotId]);

/** This station's open repack boxes in the snapshot. */
export const openRepackBoxes = (db: Pick<StationDb, "all">, inventoryId: string, snapshotId: string, deviceId: string) =>
  countOf(
    db,
    "SELECT COUNT(*) AS n FROM inventory_repack_boxes_mirror WHERE inventory_id = ? AND snapshot_id = ? AND owner_device_id = ? AND state = 'open'",
    [inventoryId, snapshotId, deviceId],
  );

interface Taken {
  rows: OutboxRow[];
  events: InventoryEvent[];
  evidence: { negotiated: boolean; links: GrantLink[] };
}

// The next rows by sequence, cut before the first event of the other kind
// (with or without grants) or of another operator than the first one. Each
// event goes with the operator who recorded it: operators take turns on one
// station, and the terminal row names only the one who entered last.
async function takeRows(db: Pick<StationDb, "all">, inventoryId: string, snapshotId: string): Promise<Taken | null> {
  const rows = await db.all<OutboxRow & { recorded_by: string | null }>(
    `SELECT o.id, o.event_id, o.device_sequence, o.payload_json,
       (SELECT e.operator_id FROM inventory_scan_events_mirror e
        WHERE e.inventory_id = o.inventory_id AND e.snapshot_id = o.snapshot_id AND e.event_id = o.event_id) AS recorded_by
     FROM inventory_outbox o
     WHERE o.inventory_id = ? AND o.snapshot_id = ? ORDER BY o.device_sequence, o.id LIMIT ${INVENTORY_BATCH_SIZE}`,
    [inventoryId, snapshotId],
  );
  if (rows.length === 0) return null;
  const taken: Taken = { rows: [], events: [], evidence: { negotiated: false, links: [] } };
  for (const [index, row] of rows.entries()) {
    const payload = parseJson(row.payload_json);
    let event: InventoryEvent;
    try {
      event = parseInventoryEvent(payload);
    } catch {
      throw new Error(PAYLOAD_INVALID);
    }
    if (event.eventId !== row.event_id || event.deviceSequence !== Number(row.device_sequence) || event.operatorId !== row.recorded_by) {
      throw new Error(PAYLOAD_CHANGED);
    }
    if (index > 0 && event.operatorId !== taken.events[0]!.operatorId) break;
    const grants = await readOriginalEvidenceGrants(db, evidenceEventsOf(event, index));
    if (index > 0 && grants.negotiated !== taken.evidence.negotiated) break;
    taken.rows.push({ id: row.id, event_id: row.event_id, device_sequence: row.device_sequence, payload_json: row.payload_json });
    taken.events.push(event);
    taken.evidence.negotiated = grants.negotiated;
    taken.evidence.links.push(...grants.links);
  }
  return taken;
}

const insertKeeping = (key: string, value: string): AtomicStatementInput => ({
  sql: "INSERT OR IGNORE INTO station_meta (key, value) VALUES (?, ?)",
  values: [key, value],
});

/**
 * The batch to send for the snapshot: the pinned one when there is one,
 * else up to 100 queued events, pinned before they are answered. Null when
 * nothing is queued. `write` runs the pin's statements (under the caller's
 * commit lease).
 */
export async function pinInventoryBatch(
  db: Pick<StationDb, "all">,
  write: (statements: AtomicStatementInput[]) => Promise<unknown>,
  inventoryId: string,
  snapshotId: string,
  newBatchId: () => string = () => crypto.randomUUID(),
): Promise<PinnedBatch | null> {
  const terminal = await readInventoryTerminal(db, inventoryId, snapshotId);
  if (terminal === null) throw new Error(TERMINAL_IDENTITY_MISSING);
  const existing = await readPinnedBatch(db, inventoryId, snapshotId, terminal.deviceId);
  if (existing) return existing;
  if (!(await activeSnapshotIs(db, inventoryId, snapshotId))) throw new Error(SNAPSHOT_NOT_ACTIVE);
  if (terminal.operatorId === null || terminal.operatorId === "") throw new Error(TERMINAL_IDENTITY_MISSING);
  const taken = await takeRows(db, inventoryId, snapshotId);
  if (taken === null) return null;
  const last = taken.rows[taken.rows.length - 1]!;
  const after = await countOf(
    db,
    `SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ?
     AND (device_sequence > ? OR (device_sequence = ? AND id > ?))`,
    [inventoryId, snapshotId, last.device_sequence, last.device_sequence, last.id],
  );
  const payload = {
    snapshotId,
    snapshotRevision: 1 as const,
    sequenceCeiling: Number(last.device_sequence),
    pendingEventCount: after,
    openBoxCount: await openRepackBoxes(db, inventoryId, snapshotId, terminal.deviceId),
    events: taken.events,
  };
  const request = parseInventoryEventBatch({ batchId: newBatchId(), payloadDigest: inventoryBatchDigest(payload), ...payload });
  const pin: BatchPin = {
    inventoryId,
    snapshotId,
    deviceId: terminal.deviceId,
    request,
    outboxRows: taken.rows.map((row) => ({ id: Number(row.id), eventId: row.event_id, payloadJson: row.payload_json })),
  };
  const pinValue = JSON.stringify(pin);
  const statements: AtomicStatementInput[] = [];
  if (taken.evidence.negotiated) {
    const metadata = { pinValue, negotiated: true, evidenceLinks: taken.evidence.links };
    statements.push(insertKeeping(evidenceMetaKey(request.batchId), JSON.stringify({ metadata, digest: canonicalJsonDigest(metadata) })));
  }
  statements.push(insertKeeping(batchPinKey(inventoryId, snapshotId), pinValue));
  await write(statements);
  const stored = await readPinnedBatch(db, inventoryId, snapshotId, terminal.deviceId);
  if (stored === null) throw new Error(PIN_NOT_PERSISTED);
  return stored;
}
