// Product-label events in sync batches: which queued events go with a
// batch, the request pinned whole before it is sent (a batch with label
// events is sent again byte for byte until its receipt is recorded), the
// check and recording of the server's receipt, and the clean-up of
// acceptance records once nothing about their job is left open.
import { z } from "zod";
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { DomainError } from "../../devices/codes/domain-error";
import { ProductLabelAttemptEventSchema, ProductLabelReceiptSchema, type ProductLabelReceipt } from "../../devices/productLabels/contract";
import type { AtomicStatementInput, StationDb } from "../../store/station-db";
import { ownedCredentialHashesSql } from "../recovery/recoveryRow";
import { SYNC_META_KEYS } from "./syncMeta";

export const LABEL_BATCH_LIMIT = 100;

export const LABEL_TEXT = {
  batchInvalid: "Saved product label delivery is inconsistent",
  batchOwnerMismatch: "Pending delivery belongs to another station credential",
  receiptInvalid: "The product label receipt does not cover this request",
} as const;

const batchInvalid = () => new DomainError("PRODUCT_LABEL_BATCH_INVALID", LABEL_TEXT.batchInvalid);
const receiptInvalid = () => new DomainError("PRODUCT_LABEL_RECEIPT_INVALID", LABEL_TEXT.receiptInvalid);

type LabelDb = Pick<StationDb, "all" | "atomic">;
type R = Record<string, unknown>;

/** A label event as stored: the parsed JSON itself, so that it is sent with its own member order. */
export type LabelEvent = Record<string, unknown> & { eventId: string };

/** One queued event of a batch: its label outbox id and the event. */
export interface LabelBatchEvent {
  row: number;
  event: LabelEvent;
}

const positiveCeiling = z.number().int().min(1).max(Number.MAX_SAFE_INTEGER);
const textOrNull = z.string().nullable();

export const PinnedLabelBatchSchema = z
  .object({
    credentialOwnership: z.string().min(1),
    request: z
      .object({
        batchId: z.string().min(1).max(200),
        items: z.array(z.record(z.unknown())).max(100),
        boxes: z.array(z.record(z.unknown())).max(50),
        exceptions: z.array(z.record(z.unknown())).max(100),
        productLabelEvents: z.array(ProductLabelAttemptEventSchema).min(1).max(LABEL_BATCH_LIMIT),
        serialsLeft: z.number().min(0),
      })
      .strict(),
    scanCeiling: positiveCeiling.nullable(),
    boxCeiling: positiveCeiling.nullable(),
    exceptionCeiling: positiveCeiling.nullable(),
    labelCeiling: positiveCeiling,
    boxes: z.array(z.object({ boxId: z.string(), printVerifiedAt: textOrNull, printSkippedAt: textOrNull }).strict()).max(50),
  })
  .strict();

/** The pinned request of a batch with label events, with what applying its answer needs. */
export interface PinnedLabelBatch {
  credentialOwnership: string;
  request: {
    batchId: string;
    items: unknown[];
    boxes: unknown[];
    exceptions: unknown[];
    productLabelEvents: LabelEvent[];
    serialsLeft: number;
  };
  scanCeiling: number | null;
  boxCeiling: number | null;
  exceptionCeiling: number | null;
  labelCeiling: number;
  boxes: Array<{ boxId: string; printVerifiedAt: string | null; printSkippedAt: string | null }>;
}

const StoredPinSchema = z.object({ pin: z.unknown(), digest: z.string() }).strict();

const isRecord = (v: unknown): v is R => typeof v === "object" && v !== null && !Array.isArray(v);

function parseJson(text: unknown): unknown {
  if (typeof text !== "string") return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

// ---- Reading the queue

const QUEUED_EVENTS = `SELECT o.id, o.credential_ownership, o.event_id, e.job_id, e.sequence, e.event_json
FROM product_label_outbox o
JOIN product_label_events e ON e.credential_ownership = o.credential_ownership AND e.event_id = o.event_id
WHERE o.credential_ownership IN (${ownedCredentialHashesSql})
  AND o.id <= ?
  AND NOT EXISTS (
    SELECT 1 FROM outbox s
    WHERE s.shift_id = json_extract(e.event_json, '$.shiftId')
      AND s.code_hash = json_extract(e.event_json, '$.codeHash')
      AND s.scanned_at = json_extract(e.event_json, '$.acceptedAt')
      AND s.verdict = 'ok'
      AND s.id > ?
  )
ORDER BY o.id
LIMIT ?`;

// The stored event as it is sent, when it can be read back whole.
function storedEvent(row: R): LabelEvent | null {
  const value = parseJson(row.event_json);
  if (!ProductLabelAttemptEventSchema.safeParse(value).success || !isRecord(value)) return null;
  if (value.eventId !== row.event_id || value.jobId !== row.job_id || value.sequence !== Number(row.sequence)) return null;
  return value as LabelEvent;
}

/**
 * The caller's queued label events for a batch, in queue order: at most
 * `limit` (1 to 100), up to the label ceiling when one is given. An event
 * whose accepting scan still waits in the scan outbox beyond the batch's
 * last scan waits too: the server takes a label only after its code. A
 * stored event that cannot be read back is quarantined here ("storage_invalid")
 * and left out, so it never blocks delivery.
 */
export async function readLabelBatchEvents(
  db: LabelDb,
  ownership: string,
  limit: number,
  ceiling: number | null,
  lastScanId: number,
  receivedAt: string,
): Promise<LabelBatchEvent[]> {
  const take = Math.min(LABEL_BATCH_LIMIT, Math.max(1, Math.trunc(limit)));
  const rows = await db.all<R>(QUEUED_EVENTS, [ownership, ceiling ?? Number.MAX_SAFE_INTEGER, lastScanId, take]);
  const out: LabelBatchEvent[] = [];
  const unreadable: ReceiptEntry[] = [];
  for (const row of rows) {
    const event = storedEvent(row);
    if (event) out.push({ row: Number(row.id), event });
    else unreadable.push({ owner: String(row.credential_ownership), eventId: String(row.event_id), eventJson: String(row.event_json), outcome: "quarantined", code: "storage_invalid" });
  }
  if (unreadable.length > 0) await db.atomic([insertLabelReceiptsStatement(ownership, unreadable, receivedAt)]);
  return out;
}

// ---- The pinned request

/** The digest-carrying value of a pin as it is stored. */
export function storedPinText(pin: PinnedLabelBatch): string {
  return JSON.stringify({ pin, digest: canonicalJsonDigest(pin) });
}

/** Stores the pin unless one is stored already: the first pin wins. */
export function pinLabelBatchStatement(pin: PinnedLabelBatch): AtomicStatementInput {
  if (!PinnedLabelBatchSchema.safeParse(pin).success) throw batchInvalid();
  return { sql: "INSERT OR IGNORE INTO station_meta (key, value) VALUES (?, ?)", values: [SYNC_META_KEYS.productLabelBatch, storedPinText(pin)] };
}

/**
 * The pinned label batch, or null when none is stored. A stored value that
 * is not what was pinned fails with "PRODUCT_LABEL_BATCH_INVALID"; one of a
 * credential that does not own this station's records with
 * "PRODUCT_LABEL_BATCH_OWNER_MISMATCH". The pin is answered as parsed from
 * its text, so it is sent again with the very bytes of the first send.
 */
export async function readPinnedLabelBatch(db: Pick<StationDb, "all">, ownership: string): Promise<PinnedLabelBatch | null> {
  const rows = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [SYNC_META_KEYS.productLabelBatch]);
  if (rows.length === 0) return null;
  const stored = StoredPinSchema.safeParse(parseJson(rows[0]!.value));
  if (!stored.success) throw batchInvalid();
  const { pin, digest } = stored.data;
  let actual: string;
  try {
    actual = canonicalJsonDigest(pin);
  } catch {
    throw batchInvalid();
  }
  if (actual !== digest || !PinnedLabelBatchSchema.safeParse(pin).success) throw batchInvalid();
  const owner = (pin as PinnedLabelBatch).credentialOwnership;
  const owned = await db.all(`SELECT 1 AS owned WHERE ? IN (${ownedCredentialHashesSql})`, [owner, ownership]);
  if (owned.length === 0) throw new DomainError("PRODUCT_LABEL_BATCH_OWNER_MISMATCH", LABEL_TEXT.batchOwnerMismatch);
  return pin as PinnedLabelBatch;
}

/** Pins the batch (an existing pin is kept) and answers the pin as stored. */
export async function pinLabelBatch(db: LabelDb, pin: PinnedLabelBatch): Promise<PinnedLabelBatch> {
  await db.atomic([pinLabelBatchStatement(pin)]);
  const stored = await readPinnedLabelBatch(db, pin.credentialOwnership);
  if (!stored) throw batchInvalid();
  return stored;
}

// ---- The receipt

/** The receipt, when it names every sent event exactly once; else "PRODUCT_LABEL_RECEIPT_INVALID". */
export function checkLabelReceipt(sent: readonly LabelEvent[], receipt: unknown): ProductLabelReceipt {
  const parsed = ProductLabelReceiptSchema.safeParse(receipt);
  if (!parsed.success) throw receiptInvalid();
  const sentIds = sent.map((e) => e.eventId);
  const named = [...parsed.data.acceptedEventIds, ...parsed.data.quarantined.map((q) => q.eventId)];
  const ids = new Set(sentIds);
  if (ids.size !== sentIds.length || named.length !== sentIds.length || new Set(named).size !== named.length) throw receiptInvalid();
  if (!named.every((id) => ids.has(id))) throw receiptInvalid();
  return parsed.data;
}

interface ReceiptEntry {
  owner: string;
  eventId: string;
  eventJson: string;
  outcome: "accepted" | "quarantined";
  code?: string;
}

// One insert for all entries; only the caller's, and an existing receipt
// of an event stays (the table's guard refuses one that disagrees).
const INSERT_RECEIPTS = `INSERT OR IGNORE INTO product_label_receipts
  (credential_ownership, event_id, event_json, outcome, rejection_code, received_at)
SELECT json_extract(j.value, '$.owner'), json_extract(j.value, '$.eventId'), json_extract(j.value, '$.eventJson'),
  json_extract(j.value, '$.outcome'), json_extract(j.value, '$.code'), ?
FROM json_each(?) j
WHERE json_extract(j.value, '$.owner') IN (${ownedCredentialHashesSql})`;

function insertLabelReceiptsStatement(ownership: string, entries: readonly ReceiptEntry[], receivedAt: string): AtomicStatementInput {
  return { sql: INSERT_RECEIPTS, values: [receivedAt, JSON.stringify(entries), ownership] };
}

const STORED_EVENTS = `SELECT credential_ownership, event_id, event_json FROM product_label_events
WHERE credential_ownership IN (${ownedCredentialHashesSql}) AND event_id IN (SELECT value FROM json_each(?))`;

/**
 * The statements that record a receipt for the sent events: each sent
 * event must be stored, readable and the same as sent (by its canonical
 * digest), else "PRODUCT_LABEL_RECEIPT_INVALID". Recording a receipt takes
 * the event out of the label outbox.
 */
export async function labelReceiptStatements(
  db: Pick<StationDb, "all">,
  ownership: string,
  sent: readonly LabelEvent[],
  receipt: unknown,
  receivedAt: string,
): Promise<AtomicStatementInput[]> {
  const checked = checkLabelReceipt(sent, receipt);
  if (sent.length === 0) return [];
  const rows = await db.all<R>(STORED_EVENTS, [ownership, JSON.stringify(sent.map((e) => e.eventId))]);
  const codes = new Map(checked.quarantined.map((q) => [q.eventId, q.code]));
  const entries = sent.map((event): ReceiptEntry => {
    const digest = canonicalJsonDigest(event);
    const row = rows.find((r) => {
      if (r.event_id !== event.eventId) return false;
      const value = parseJson(r.event_json);
      return ProductLabelAttemptEventSchema.safeParse(value).success && canonicalJsonDigest(value) === digest;
    });
    if (!row) throw receiptInvalid();
    const code = codes.get(event.eventId);
    return { owner: String(row.credential_ownership), eventId: event.eventId, eventJson: String(row.event_json), outcome: code ? "quarantined" : "accepted", ...(code ? { code } : {}) };
  });
  return [insertLabelReceiptsStatement(ownership, entries, receivedAt)];
}

/** Checks the receipt against the sent events and writes it. */
export async function recordLabelReceipt(db: LabelDb, ownership: string, sent: readonly LabelEvent[], receipt: unknown, receivedAt: string): Promise<void> {
  const statements = await labelReceiptStatements(db, ownership, sent, receipt, receivedAt);
  if (statements.length > 0) await db.atomic(statements);
}

// ---- Clean-up and count

// A completed job of a closed shift whose every event the server accepted
// and about whose code nothing is left open: the scan delivered, no
// conflict, the occurrence settled, the closure delivered, no label batch
// pinned. Its acceptance record goes, and with it the job's rows.
const SETTLED_ACCEPTANCES = `SELECT a.credential_ownership, a.job_id
FROM product_label_accept_commands a
JOIN product_label_jobs j ON j.credential_ownership = a.credential_ownership AND j.job_id = a.job_id
JOIN shift_mirror s ON s.id = j.shift_id
WHERE a.credential_ownership IN (${ownedCredentialHashesSql})
  AND j.status = 'completed' AND j.ownership_conflict = 0 AND s.status = 'closed'
  AND NOT EXISTS (
    SELECT 1 FROM product_label_outbox o JOIN product_label_events e ON e.credential_ownership = o.credential_ownership AND e.event_id = o.event_id
    WHERE e.credential_ownership = j.credential_ownership AND e.job_id = j.job_id
  )
  AND NOT EXISTS (
    SELECT 1 FROM product_label_events e
    WHERE e.credential_ownership = j.credential_ownership AND e.job_id = j.job_id
      AND NOT EXISTS (
        SELECT 1 FROM product_label_receipts r
        WHERE r.credential_ownership = e.credential_ownership AND r.event_id = e.event_id AND r.outcome = 'accepted'
      )
  )
  AND NOT EXISTS (
    SELECT 1 FROM product_label_receipts r JOIN product_label_events e ON e.credential_ownership = r.credential_ownership AND e.event_id = r.event_id
    WHERE e.credential_ownership = j.credential_ownership AND e.job_id = j.job_id AND r.outcome = 'quarantined'
  )
  AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.shift_id = j.shift_id AND o.code_hash = json_extract(j.projection_json, '$.codeHash'))
  AND NOT EXISTS (SELECT 1 FROM conflicts_mirror c WHERE c.code_hash = json_extract(j.projection_json, '$.codeHash'))
  AND NOT EXISTS (
    SELECT 1 FROM validation_occurrences v
    WHERE v.shift_id = j.shift_id AND v.code_hash = json_extract(j.projection_json, '$.codeHash') AND v.outcome IN ('pending', 'conflict')
  )
  AND NOT EXISTS (SELECT 1 FROM shift_close_outbox c WHERE c.shift_id = j.shift_id)
  AND NOT EXISTS (SELECT 1 FROM station_meta m WHERE m.key = ?)`;

const DELETE_SETTLED = `DELETE FROM product_label_accept_commands WHERE (credential_ownership, job_id) IN (${SETTLED_ACCEPTANCES})`;

const ANY_SETTLED = `SELECT 1 AS settled FROM (${SETTLED_ACCEPTANCES}) LIMIT 1`;

/** Deletes the caller's settled acceptance records; answers how many. Without a digest, none. */
export async function cleanupDeliveredLabelAcceptances(db: Pick<StationDb, "atomic" | "all">, ownership: string | undefined): Promise<number> {
  if (ownership === undefined) return 0;
  const values = [ownership, SYNC_META_KEYS.productLabelBatch];
  // Every sync run asks, and nearly always nothing has settled: a read
  // answers that without the write transaction, which would hold up the
  // scans' own writes (and commit) once a second while they stream.
  if ((await db.all(ANY_SETTLED, values)).length === 0) return 0;
  const [deleted] = await db.atomic([{ sql: DELETE_SETTLED, values }]);
  return deleted ?? 0;
}

const PENDING_LABELS = `SELECT COUNT(*) AS n, MIN(queued_at) AS oldest FROM product_label_outbox
WHERE credential_ownership IN (${ownedCredentialHashesSql})`;

/** How many of the caller's label events wait for delivery, and the oldest one's queue time. */
export async function countPendingLabelEvents(db: Pick<StationDb, "all">, ownership: string): Promise<{ count: number; oldest: string | null }> {
  const row = (await db.all<R>(PENDING_LABELS, [ownership]))[0] ?? {};
  return { count: Number(row.n ?? 0) || 0, oldest: typeof row.oldest === "string" ? row.oldest : null };
}
