// Box reconciliation on the station's side: which delivered boxes are due a
// check, the items the sync engine sends for them, and how each answer is
// applied. Every write is one atomic batch guarded by the box as it was
// asked about, so a box that changed while the request was out is left as
// it is and asked about again later.
import { boxMembersDigest } from "../../devices/codes";
import type { AtomicStatementInput, SqlValue, StationDb } from "../../store/station-db";
import { buildReplayRows } from "./replay";
import {
  ATOMIC_RECONCILIATION_UNAVAILABLE,
  INCOMPLETE_RECONCILIATION_RESPONSE,
  INVALID_RECONCILIATION_LIMIT,
  RECONCILIATION_LIMIT_MAX,
  type BoxReconciliationItem,
  type BoxReconciliationResult,
  type IssueStatus,
  type ReconciliationReadDb,
  type ReconciliationWriteDb,
} from "./records";

type Row = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v : String(v ?? ""));
const textOrNull = (v: unknown): string | null => (v === null || v === undefined ? null : text(v));
const int = (v: unknown): number => {
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : 0;
};

/** Asks for a new check of every closed box that was not disassembled (of the shift, when given). */
export async function requestBoxReconciliation(db: Pick<StationDb, "atomic">, shiftId?: string | null): Promise<void> {
  await db.atomic([
    {
      sql: `UPDATE boxes_mirror SET reconciliation_revision = reconciliation_revision + 1
WHERE closed_at IS NOT NULL AND disassembled_at IS NULL AND (? IS NULL OR shift_id = ?)`,
      values: [shiftId ?? null, shiftId ?? null],
    },
  ]);
}

export interface ReconcileBoxesOptions {
  shiftId?: string | null;
  limit: number;
  /** Pending boxes with an issue that were last answered before this time are asked about again. */
  recheckBefore?: string | null;
}

const DUE_BOXES = `SELECT b.box_id, b.shift_id, b.sscc, b.closed_at, b.pallet_id,
  b.reconciliation_revision, b.confirmed_revision, b.last_checked_revision
FROM boxes_mirror b
WHERE b.closed_at IS NOT NULL AND b.sscc IS NOT NULL AND b.disassembled_at IS NULL AND b.acked_at IS NOT NULL
  AND (? IS NULL OR b.shift_id = ?)
  AND (
    b.last_checked_revision < b.reconciliation_revision
    OR (b.confirmed_revision < b.reconciliation_revision AND (
      NOT EXISTS (SELECT 1 FROM box_reconciliation_issues i WHERE i.box_id = b.box_id)
      OR b.server_reconciled_at IS NULL
      OR (? IS NOT NULL AND b.server_reconciled_at < ?)
    ))
  )
ORDER BY b.rowid
LIMIT ?`;

const CODES_OF_BOXES = `SELECT box_id, code_hash FROM codes_mirror
WHERE box_id IN (SELECT value FROM json_each(?))
ORDER BY box_id, code_hash`;

const ascending = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** The code hashes of the given boxes, each list ascending. */
async function codesOfBoxes(db: ReconciliationReadDb, boxIds: readonly string[]): Promise<Map<string, string[]>> {
  const codes = new Map<string, string[]>(boxIds.map((id) => [id, []]));
  if (boxIds.length === 0) return codes;
  for (const row of await db.all<Row>(CODES_OF_BOXES, [JSON.stringify(boxIds)])) {
    codes.get(text(row.box_id))?.push(text(row.code_hash));
  }
  for (const list of codes.values()) list.sort(ascending);
  return codes;
}

/** The digest of a box's members, or null when a stored hash is not one (such a box cannot be compared). */
function digestOrNull(hashes: readonly string[]): string | null {
  try {
    return boxMembersDigest(hashes);
  } catch {
    return null;
  }
}

/** The boxes due a check, as request items, at most `limit` of them in row order. */
export async function reconcileBoxes(db: ReconciliationReadDb, options: ReconcileBoxesOptions): Promise<BoxReconciliationItem[]> {
  const { limit } = options;
  if (!Number.isSafeInteger(limit) || limit < 1 || limit > RECONCILIATION_LIMIT_MAX) throw new Error(INVALID_RECONCILIATION_LIMIT);
  const shift = options.shiftId ?? null;
  const recheck = options.recheckBefore ?? null;
  const rows = await db.all<Row>(DUE_BOXES, [shift, shift, recheck, recheck, limit]);
  const codes = await codesOfBoxes(
    db,
    rows.map((r) => text(r.box_id)),
  );
  const items: BoxReconciliationItem[] = [];
  for (const row of rows) {
    const boxId = text(row.box_id);
    const hashes = codes.get(boxId) ?? [];
    const digest = digestOrNull(hashes);
    if (digest === null) continue;
    const revision = int(row.reconciliation_revision);
    items.push({
      shiftId: text(row.shift_id),
      boxId,
      sscc: text(row.sscc),
      closedAt: text(row.closed_at),
      devicePalletId: textOrNull(row.pallet_id),
      itemCount: hashes.length,
      membershipDigest: digest,
      digestVersion: 1,
      revision,
      controlAfterReplay: int(row.last_checked_revision) >= revision && int(row.confirmed_revision) < revision,
      codeHashes: hashes,
    });
  }
  return items;
}

/** The results must answer the request one to one, in its order. */
function checkPairing(items: readonly BoxReconciliationItem[], results: readonly BoxReconciliationResult[]): void {
  if (!Array.isArray(results) || results.length !== items.length) throw new Error(INCOMPLETE_RECONCILIATION_RESPONSE);
  const seen = new Set<string>();
  results.forEach((result, i) => {
    if (seen.has(result.boxId) || result.boxId !== items[i]!.boxId) throw new Error(INCOMPLETE_RECONCILIATION_RESPONSE);
    seen.add(result.boxId);
  });
}

// The box as it was asked about: same box and shift, same revision, still
// delivered, same SSCC, close time and pallet, as many codes and none
// outside those sent.
const GUARD = `box_id = ? AND shift_id = ? AND reconciliation_revision = ? AND acked_at IS NOT NULL
  AND sscc IS ? AND closed_at IS ? AND pallet_id IS ?
  AND (SELECT COUNT(*) FROM codes_mirror c WHERE c.box_id = boxes_mirror.box_id) = ?
  AND NOT EXISTS (
    SELECT 1 FROM codes_mirror c WHERE c.box_id = boxes_mirror.box_id AND c.code_hash NOT IN (SELECT value FROM json_each(?))
  )`;

const guardValues = (item: BoxReconciliationItem): SqlValue[] => [
  item.boxId,
  item.shiftId,
  item.revision,
  item.sscc,
  item.closedAt,
  item.devicePalletId,
  item.itemCount,
  JSON.stringify(item.codeHashes),
];

const markChecked = (item: BoxReconciliationItem, at: string): AtomicStatementInput => ({
  sql: `UPDATE boxes_mirror SET last_checked_revision = ?, server_reconciled_at = ?,
  confirmed_revision = MIN(confirmed_revision, reconciliation_revision - 1)
WHERE ${GUARD}`,
  values: [item.revision, at, ...guardValues(item)],
  expectedChanges: 1,
});

const upsertIssue = (
  item: BoxReconciliationItem,
  status: IssueStatus,
  reason: string,
  serverCount: number | null,
  at: string,
): AtomicStatementInput => ({
  sql: `INSERT INTO box_reconciliation_issues (box_id, shift_id, status, reason_code, local_item_count, server_item_count, checked_at)
SELECT box_id, shift_id, ?, ?, ?, ?, ? FROM boxes_mirror WHERE ${GUARD}
ON CONFLICT (box_id) DO UPDATE SET shift_id = excluded.shift_id, status = excluded.status, reason_code = excluded.reason_code,
  local_item_count = excluded.local_item_count, server_item_count = excluded.server_item_count, checked_at = excluded.checked_at`,
  values: [status, reason, item.itemCount, serverCount, at, ...guardValues(item)],
  expectedChanges: 1,
});

const confirm = (item: BoxReconciliationItem, at: string): AtomicStatementInput[] => [
  {
    sql: `UPDATE boxes_mirror SET confirmed_revision = ?, last_checked_revision = ?, server_reconciled_at = ? WHERE ${GUARD}`,
    values: [item.revision, item.revision, at, ...guardValues(item)],
    expectedChanges: 1,
  },
  { sql: "DELETE FROM box_reconciliation_issues WHERE box_id = ?", values: [item.boxId] },
];

// The box goes out again: no longer delivered, not confirmed for this
// revision. Only while none of its scans waits in the outbox.
const resend = (item: BoxReconciliationItem, at: string): AtomicStatementInput => ({
  sql: `UPDATE boxes_mirror SET acked_at = NULL, last_checked_revision = ?, server_reconciled_at = ?,
  confirmed_revision = MIN(confirmed_revision, reconciliation_revision - 1)
WHERE ${GUARD} AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.box_id = boxes_mirror.box_id)`,
  values: [item.revision, at, ...guardValues(item)],
  expectedChanges: 1,
});

// The replay rows travel as one JSON value, so a box of any size is one statement.
const INSERT_REPLAY_ROWS = `INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, box_id, operator_id,
  replay_event_id, replay_origin)
SELECT json_extract(value, '$.shiftId'), json_extract(value, '$.terminalId'), json_extract(value, '$.raw'),
  json_extract(value, '$.verdict'), json_extract(value, '$.scannedAt'), json_extract(value, '$.codeHash'),
  json_extract(value, '$.gtin14'), json_extract(value, '$.serial'), json_extract(value, '$.boxId'),
  json_extract(value, '$.operatorId'), json_extract(value, '$.replayEventId'), 1
FROM json_each(?)
ORDER BY key`;

const CURRENT_BOX = "SELECT reconciliation_revision, acked_at FROM boxes_mirror WHERE box_id = ?";

/** Whether the box is still the one asked about: same revision, still delivered, same members. */
async function unchanged(db: ReconciliationReadDb, item: BoxReconciliationItem): Promise<boolean> {
  const row = (await db.all<Row>(CURRENT_BOX, [item.boxId]))[0];
  if (!row || int(row.reconciliation_revision) !== item.revision || row.acked_at === null || row.acked_at === undefined) return false;
  const codes = (await codesOfBoxes(db, [item.boxId])).get(item.boxId) ?? [];
  return digestOrNull(codes) === item.membershipDigest;
}

/** The statements that apply one result to its box; none when nothing is to be written. */
async function statementsFor(
  db: ReconciliationReadDb,
  item: BoxReconciliationItem,
  result: BoxReconciliationResult,
  at: string,
): Promise<AtomicStatementInput[]> {
  const issue = (status: IssueStatus, reason: string, serverCount: number | null) => [
    upsertIssue(item, status, reason, serverCount, at),
    markChecked(item, at),
  ];
  switch (result.status) {
    case "confirmed":
      return confirm(item, at);
    case "content_mismatch":
    case "identity_conflict":
      return issue(result.status, result.reasonCode, result.serverItemCount);
    case "replay_required":
      break;
  }
  if (item.controlAfterReplay) return issue("replay_evidence_missing", "replay_not_confirmed", result.serverItemCount);
  switch (result.reasonCode) {
    case "box_absent": {
      const rows = await buildReplayRows(db, item);
      if (rows.length === 0) return issue("replay_evidence_missing", "replay_evidence_missing", result.serverItemCount);
      return [resend(item, at), { sql: INSERT_REPLAY_ROWS, values: [JSON.stringify(rows)], expectedChanges: rows.length }];
    }
    case "closure_absent":
    case "pallet_absent":
      return [resend(item, at)];
    default:
      return issue("identity_conflict", result.reasonCode, result.serverItemCount);
  }
}

export interface ApplyReconciliationOptions {
  /** The time written as the check time; now unless given. */
  now?: () => string;
}

/**
 * Applies the server's results to the boxes asked about. A list that does
 * not answer the request one to one is refused whole. Each box is its own
 * batch: one that fails its guard stays as it was, the others go on, and the
 * first failure is raised at the end so the engine retries.
 */
export async function applyBoxReconciliationResults(
  db: ReconciliationWriteDb,
  items: readonly BoxReconciliationItem[],
  results: readonly BoxReconciliationResult[],
  options: ApplyReconciliationOptions = {},
): Promise<void> {
  if (typeof db.atomic !== "function") throw new Error(ATOMIC_RECONCILIATION_UNAVAILABLE);
  const atomic = db.atomic.bind(db);
  checkPairing(items, results);
  const now = options.now ?? (() => new Date().toISOString());
  let failure: unknown = null;
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    try {
      if (!(await unchanged(db, item))) continue;
      const statements = await statementsFor(db, item, results[i]!, now());
      if (statements.length > 0) await atomic(statements);
    } catch (err) {
      failure ??= err;
    }
  }
  if (failure !== null) throw failure;
}
