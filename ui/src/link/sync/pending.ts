// The pending batch in `station_meta`: its ceilings, its identifier and its
// whole request (for an evidence batch, its pinned envelope), written before
// the request is sent and deleted only once the answer is applied. The
// request is kept whole, not only its ceilings:
// a box verified or skipped between two attempts would otherwise change
// the content sent under one identifier, and a server that deduplicates by
// identifier would acknowledge the new state without ever taking it in.
import { BOX_EXTENSION_DIGIT, countSsccSerialsLeft, type SsccPoolDb } from "../../store/sscc/pool";
import type { AtomicStatementInput, StationDb } from "../../store/station-db";
import type { SyncBatchRequest, SyncBounds, SyncCeilings } from "./batch";
import type { EvidenceBatchPart } from "./evidenceCheckpoint";
import { SYNC_META_KEYS } from "./syncMeta";

export type SyncDb = Pick<StationDb, "run" | "all" | "atomic">;

const CEILING_KEYS: ReadonlyArray<[keyof SyncCeilings, string]> = [
  ["scan", SYNC_META_KEYS.scanCeiling],
  ["box", SYNC_META_KEYS.boxCeiling],
  ["exception", SYNC_META_KEYS.exceptionCeiling],
  ["pallet", SYNC_META_KEYS.palletCeiling],
  ["palletException", SYNC_META_KEYS.palletExceptionCeiling],
  ["productLabel", SYNC_META_KEYS.productLabelCeiling],
];

// Every key of a pending delivery, deleted in one statement: the ceilings,
// the identifier, the pinned label request, and the station's own two (the
// whole request and the evidence protocol).
const DELIVERY_KEYS = [
  ...CEILING_KEYS.map(([, key]) => key),
  SYNC_META_KEYS.batchId,
  SYNC_META_KEYS.productLabelBatch,
  SYNC_META_KEYS.batch,
  SYNC_META_KEYS.evidenceProtocol,
];

export interface PinnedSyncBatch {
  request: SyncBatchRequest;
  ceilings: SyncCeilings;
  /** Present when the batch travels as offline evidence. */
  evidence?: EvidenceBatchPart;
}

export const EVIDENCE_PROTOCOL_VALUE = "offline-grants-v1";

export interface PendingDelivery {
  batchId: string | null;
  /** The stored ceilings; a value that is not a finite number reads as absent. */
  stored: { [K in keyof SyncCeilings]: number | null };
  /** The pinned batch of `batchId`, when it is stored and readable. */
  pinned: PinnedSyncBatch | null;
  /** Whether any delivery key is stored at all. */
  anyKey: boolean;
  /** Whether the stored batch travels as offline evidence. */
  evidence: boolean;
}

export const NO_PENDING_DELIVERY: PendingDelivery = {
  batchId: null,
  stored: { scan: null, box: null, exception: null, pallet: null, palletException: null, productLabel: null },
  pinned: null,
  anyKey: false,
  evidence: false,
};

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isCeiling = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

function pinnedOf(text: unknown, batchId: string): PinnedSyncBatch | null {
  if (typeof text !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value) || !isRecord(value.request) || !isRecord(value.ceilings)) return null;
  const { request, ceilings } = value;
  if (request.batchId !== batchId || typeof request.serialsLeft !== "number") return null;
  const lists = Array.isArray(request.productLabelEvents) ? ["items", "boxes", "exceptions"] : ["items", "boxes", "exceptions", "pallets", "palletExceptions"];
  for (const list of lists) if (!Array.isArray(request[list])) return null;
  for (const [name] of CEILING_KEYS) if (!isCeiling(ceilings[name])) return null;
  const evidence = value.evidence;
  if (evidence !== undefined && (!isRecord(evidence) || !Array.isArray(evidence.links) || !isRecord(evidence.checkpoint))) return null;
  return value as unknown as PinnedSyncBatch;
}

export async function readPendingDelivery(db: Pick<StationDb, "all">): Promise<PendingDelivery> {
  const placeholders = DELIVERY_KEYS.map(() => "?").join(", ");
  const rows = await db.all<{ key: string; value: unknown }>(`SELECT key, value FROM station_meta WHERE key IN (${placeholders})`, DELIVERY_KEYS);
  const values = new Map(rows.map((r) => [r.key, r.value]));
  const batchIdValue = values.get(SYNC_META_KEYS.batchId);
  const batchId = typeof batchIdValue === "string" && batchIdValue !== "" ? batchIdValue : null;
  const stored = { ...NO_PENDING_DELIVERY.stored };
  for (const [name, key] of CEILING_KEYS) {
    const raw = values.get(key);
    const n = raw === null || raw === undefined || raw === "" ? NaN : Number(raw);
    stored[name] = Number.isFinite(n) ? n : null;
  }
  const evidence = batchId !== null && values.get(SYNC_META_KEYS.evidenceProtocol) === EVIDENCE_PROTOCOL_VALUE;
  const pinned = batchId !== null ? pinnedOf(values.get(SYNC_META_KEYS.batch), batchId) : null;
  // A stored request of the other mode than the stored protocol is not this batch's.
  const fits = pinned !== null && (pinned.evidence !== undefined) === evidence;
  return { batchId, stored, pinned: fits ? pinned : null, anyKey: rows.length > 0, evidence };
}

/**
 * The bounds to read a stored batch's records again when its request is not
 * kept: its stored ceilings; an absent pallet, pallet exception or
 * product-label ceiling counts as 0.
 */
export function boundsOf(pending: PendingDelivery): SyncBounds {
  const s = pending.stored;
  return { scan: s.scan, box: s.box, exception: s.exception, pallet: s.pallet ?? 0, palletException: s.palletException ?? 0, productLabel: s.productLabel ?? 0 };
}

/**
 * The statements that store a batch. An evidence batch keeps no request of
 * its own here (`keepsRequest` false): its pinned envelope, written in the
 * same commit, is what every resend takes. The identifier is the compare-and-set
 * point: a new one is inserted only where none is stored (a second writer's
 * insert fails on the key), a kept one is confirmed unchanged. A new
 * identifier also fixes the batch's mode; a kept one keeps it.
 */
export function storeBatchStatements(pinned: PinnedSyncBatch, keepsStoredId: boolean, keepsRequest = true): AtomicStatementInput[] {
  const id = pinned.request.batchId;
  const values = [
    ...CEILING_KEYS.flatMap(([name, key]) => [key, String(pinned.ceilings[name])]),
    ...(keepsRequest ? [SYNC_META_KEYS.batch, JSON.stringify(pinned)] : []),
  ];
  return [
    keepsStoredId
      ? { sql: "UPDATE station_meta SET value = value WHERE key = ? AND value = ?", values: [SYNC_META_KEYS.batchId, id], expectedChanges: 1 }
      : { sql: "INSERT INTO station_meta (key, value) VALUES (?, ?)", values: [SYNC_META_KEYS.batchId, id] },
    ...(keepsStoredId
      ? []
      : [
          { sql: "DELETE FROM station_meta WHERE key = ?", values: [SYNC_META_KEYS.evidenceProtocol] },
          ...(pinned.evidence
            ? [{ sql: "INSERT INTO station_meta (key, value) VALUES (?, ?)", values: [SYNC_META_KEYS.evidenceProtocol, EVIDENCE_PROTOCOL_VALUE] }]
            : []),
        ]),
    { sql: `INSERT OR REPLACE INTO station_meta (key, value) VALUES ${Array.from({ length: values.length / 2 }, () => "(?, ?)").join(", ")}`, values },
  ];
}

// The sent rows travel as one JSON list (?2), so the statement is the same
// for any number of them.
const ackStatement = (table: "boxes_mirror" | "pallets_mirror", idColumn: "box_id" | "pallet_id", idMember: "boxId" | "palletId") =>
  `UPDATE ${table} SET acked_at = ?1
WHERE acked_at IS NULL
  AND ${idColumn} IN (SELECT json_extract(value, '$.${idMember}') FROM json_each(?2))
  AND EXISTS (
    SELECT 1 FROM json_each(?2) j
    WHERE json_extract(j.value, '$.${idMember}') = ${table}.${idColumn}
      AND json_extract(j.value, '$.printVerifiedAt') IS ${table}.print_verified_at
      AND json_extract(j.value, '$.printSkippedAt') IS ${table}.print_skipped_at
  )`;

const ACK_BOX_ROWS = ackStatement("boxes_mirror", "box_id", "boxId");
const ACK_PALLET_ROWS = ackStatement("pallets_mirror", "pallet_id", "palletId");

/**
 * The statements that clear a delivered batch, in one transaction: the
 * identifier goes first and only if it is still the one sent (otherwise the
 * whole clearing rolls back), then the delivered rows, then the other keys.
 * A box or pallet is acknowledged only while its print state is what was
 * sent; one that changed stays pending for a later batch.
 */
export function clearBatchStatements(pinned: PinnedSyncBatch, ackedAt: string, beforeKeys: readonly AtomicStatementInput[] = []): AtomicStatementInput[] {
  const { request, ceilings } = pinned;
  const pallets = request.pallets ?? [];
  const palletExceptions = request.palletExceptions ?? [];
  const statements: AtomicStatementInput[] = [
    { sql: "DELETE FROM station_meta WHERE key = ? AND value = ?", values: [SYNC_META_KEYS.batchId, request.batchId], expectedChanges: 1 },
  ];
  if (request.items.length > 0) statements.push({ sql: "DELETE FROM outbox WHERE id <= ?", values: [ceilings.scan] });
  if (request.boxes.length > 0) {
    const sent = request.boxes.map((b) => ({ boxId: b.boxId, printVerifiedAt: b.printVerifiedAt, printSkippedAt: b.printSkippedAt }));
    statements.push({ sql: ACK_BOX_ROWS, values: [ackedAt, JSON.stringify(sent)] });
  }
  if (request.exceptions.length > 0) statements.push({ sql: "DELETE FROM box_exceptions_mirror WHERE id <= ?", values: [ceilings.exception] });
  if (pallets.length > 0) {
    const sent = pallets.map((p) => ({ palletId: p.palletId, printVerifiedAt: p.printVerifiedAt, printSkippedAt: p.printSkippedAt }));
    statements.push({ sql: ACK_PALLET_ROWS, values: [ackedAt, JSON.stringify(sent)] });
  }
  if (palletExceptions.length > 0) {
    statements.push({ sql: "DELETE FROM pallet_exceptions_mirror WHERE id <= ?", values: [ceilings.palletException] });
  }
  statements.push(...beforeKeys, clearDeliveryKeysStatement());
  return statements;
}

/** One statement that deletes every delivery key. */
export function clearDeliveryKeysStatement(): AtomicStatementInput {
  return { sql: `DELETE FROM station_meta WHERE key IN (${DELIVERY_KEYS.map(() => "?").join(", ")})`, values: DELIVERY_KEYS };
}

/** Deletes every delivery key, the pinned label request among them. */
export async function clearSyncDeliveryKeys(db: Pick<StationDb, "atomic">): Promise<void> {
  await db.atomic([clearDeliveryKeysStatement()]);
}

/** The random identifier of this database, made once. */
export async function readInstallId(db: Pick<StationDb, "run" | "all">): Promise<string> {
  const read = async () => {
    const rows = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [SYNC_META_KEYS.installId]);
    const value = rows[0]?.value;
    return typeof value === "string" && value !== "" ? value : null;
  };
  const found = await read();
  if (found !== null) return found;
  await db.run("INSERT OR IGNORE INTO station_meta (key, value) VALUES (?, ?)", [SYNC_META_KEYS.installId, crypto.randomUUID()]);
  const made = await read();
  if (made === null) throw new Error("station: install id could not be stored");
  return made;
}

/** Box serials left for the issuer prefix that sorts first; 0 without a pool. */
export async function syncSerialsLeft(db: SsccPoolDb): Promise<number> {
  const rows = await db.all<{ prefix: unknown }>("SELECT MIN(issuer_prefix) AS prefix FROM sscc_pool WHERE extension_digit = ?", [BOX_EXTENSION_DIGIT]);
  const prefix = rows[0]?.prefix;
  if (typeof prefix !== "string") return 0;
  return countSsccSerialsLeft(db, prefix, BOX_EXTENSION_DIGIT);
}
