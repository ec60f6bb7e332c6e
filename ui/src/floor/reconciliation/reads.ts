// What the station knows about the reconciliation of its boxes: the
// counters, the discrepancies, the shifts still waiting and the last check.
import type { ReconciliationReadDb } from "../../link/reconciliation/records";

export interface BoxReconciliationSummary {
  /** Closed boxes that were not disassembled. */
  localClosed: number;
  /** Of those, the ones the server acknowledged. */
  delivered: number;
  confirmed: number;
  pending: number;
  /** Discrepancy rows. */
  issues: number;
}

export interface BoxReconciliationIssue {
  boxId: string;
  shiftId: string;
  sscc: string | null;
  status: string;
  reasonCode: string;
  localItemCount: number;
  serverItemCount: number | null;
  checkedAt: string;
}

export interface ShiftAwaitingReconciliation {
  shiftId: string;
  /** The shift's number, else its id. */
  label: string;
  pending: number;
  issues: number;
}

export const ISSUE_LIST_LIMIT = 100;

type Row = Record<string, unknown>;
const count = (v: unknown): number => {
  const n = Number(v ?? 0);
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
};
const text = (v: unknown): string => (typeof v === "string" ? v : String(v ?? ""));

const LIVE_BOXES = "closed_at IS NOT NULL AND disassembled_at IS NULL";

const SUMMARY = `SELECT
  (SELECT COUNT(*) FROM boxes_mirror WHERE ${LIVE_BOXES} AND (? IS NULL OR shift_id = ?)) AS local_closed,
  (SELECT COUNT(*) FROM boxes_mirror WHERE ${LIVE_BOXES} AND acked_at IS NOT NULL AND (? IS NULL OR shift_id = ?)) AS delivered,
  (SELECT COUNT(*) FROM boxes_mirror WHERE ${LIVE_BOXES} AND confirmed_revision >= reconciliation_revision AND (? IS NULL OR shift_id = ?)) AS confirmed,
  (SELECT COUNT(*) FROM boxes_mirror WHERE ${LIVE_BOXES} AND confirmed_revision < reconciliation_revision AND (? IS NULL OR shift_id = ?)) AS pending,
  (SELECT COUNT(*) FROM box_reconciliation_issues WHERE ? IS NULL OR shift_id = ?) AS issues`;

export async function readBoxReconciliationSummary(db: ReconciliationReadDb, shiftId?: string | null): Promise<BoxReconciliationSummary> {
  const s = shiftId ?? null;
  const row = (await db.all<Row>(SUMMARY, [s, s, s, s, s, s, s, s, s, s]))[0] ?? {};
  return {
    localClosed: count(row.local_closed),
    delivered: count(row.delivered),
    confirmed: count(row.confirmed),
    pending: count(row.pending),
    issues: count(row.issues),
  };
}

/** The number of discrepancies of the whole station: the shell's attention mark. */
export async function countBoxReconciliationIssues(db: ReconciliationReadDb): Promise<number> {
  return (await readBoxReconciliationSummary(db)).issues;
}

const ISSUES = `SELECT i.box_id, i.shift_id, b.sscc, i.status, i.reason_code, i.local_item_count, i.server_item_count, i.checked_at
FROM box_reconciliation_issues i LEFT JOIN boxes_mirror b ON b.box_id = i.box_id
WHERE ? IS NULL OR i.shift_id = ?
ORDER BY i.checked_at DESC, i.box_id
LIMIT ${ISSUE_LIST_LIMIT}`;

export async function readBoxReconciliationIssues(db: ReconciliationReadDb, shiftId?: string | null): Promise<BoxReconciliationIssue[]> {
  const s = shiftId ?? null;
  return (await db.all<Row>(ISSUES, [s, s])).map((r) => ({
    boxId: text(r.box_id),
    shiftId: text(r.shift_id),
    sscc: r.sscc === null || r.sscc === undefined ? null : text(r.sscc),
    status: text(r.status),
    reasonCode: text(r.reason_code),
    localItemCount: count(r.local_item_count),
    serverItemCount: r.server_item_count === null || r.server_item_count === undefined ? null : count(r.server_item_count),
    checkedAt: text(r.checked_at),
  }));
}

const SHIFTS = `WITH pending AS (
  SELECT shift_id, COUNT(*) AS n FROM boxes_mirror
  WHERE ${LIVE_BOXES} AND confirmed_revision < reconciliation_revision GROUP BY shift_id
), issues AS (
  SELECT shift_id, COUNT(*) AS n FROM box_reconciliation_issues GROUP BY shift_id
), shifts AS (
  SELECT shift_id FROM pending UNION SELECT shift_id FROM issues
)
SELECT s.shift_id, m.number, COALESCE(p.n, 0) AS pending, COALESCE(i.n, 0) AS issues
FROM shifts s
LEFT JOIN pending p ON p.shift_id = s.shift_id
LEFT JOIN issues i ON i.shift_id = s.shift_id
LEFT JOIN shift_mirror m ON m.id = s.shift_id
ORDER BY s.shift_id`;

export async function readShiftsAwaitingReconciliation(db: ReconciliationReadDb): Promise<ShiftAwaitingReconciliation[]> {
  return (await db.all<Row>(SHIFTS)).map((r) => {
    const shiftId = text(r.shift_id);
    const number = typeof r.number === "string" && r.number.trim() !== "" ? r.number : null;
    return { shiftId, label: number ?? shiftId, pending: count(r.pending), issues: count(r.issues) };
  });
}

const LAST_RECONCILED = `SELECT MAX(server_reconciled_at) AS at FROM boxes_mirror WHERE ${LIVE_BOXES} AND (? IS NULL OR shift_id = ?)`;

export async function readLastReconciledAt(db: ReconciliationReadDb, shiftId?: string | null): Promise<string | null> {
  const s = shiftId ?? null;
  const at = (await db.all<Row>(LAST_RECONCILED, [s, s]))[0]?.at;
  return typeof at === "string" ? at : null;
}
