// The plain shift close: the shift's counts frozen into its one closure
// record in `shift_close_outbox`, the shift marked closed and its empty open
// boxes removed. The sync engine delivers the record afterwards.
import { DomainError } from "../../devices/codes";
import type { SqlValue, StationDb } from "../../store/station-db";
import { checkCloseReason, isCloseReason } from "../shift";

export const SHIFT_NOT_AVAILABLE_OFFLINE = "Shift is not available offline";
export const SHIFT_ALREADY_CLOSED_TEXT = "Shift is already closed";
export const OPEN_BOX_BLOCKS_CLOSE = "Close the open box before closing the shift";
export const GRANT_CLOSE_OWNER_REQUIRED = "offline grant-aware shift close owner required";

export interface PlainCloseRequest {
  readonly shiftId: string;
  readonly deviceId: string;
  readonly operatorId: string;
  /** The closing credential's ownership digest (empty when it could not be read). */
  readonly credentialOwnership?: string;
  readonly reasonCode?: string;
}

export interface ShiftClosure {
  readonly eventId: string;
  readonly shiftId: string;
  readonly productId: string;
  readonly productName: string;
  readonly plannedQtySnapshot: number | null;
  readonly actualQty: number;
  readonly closedBoxCount: number;
  readonly reasonCode: string | null;
  readonly closedAt: string;
}

export interface CloseClock {
  readonly now?: () => Date;
  readonly newId?: () => string;
}

type Db = Pick<StationDb, "all" | "run" | "atomic">;

const RECORD_OF_SHIFT = `SELECT event_id, shift_id, product_id, product_name, planned_qty_snapshot, actual_qty, closed_box_count, reason_code, closed_at
FROM shift_close_outbox WHERE shift_id = ? ORDER BY closed_at, event_id LIMIT 1`;

const COUNTS = `SELECT
  (SELECT COUNT(*) FROM station_processed_codes WHERE shift_id = ?1) AS actual_qty,
  (SELECT COUNT(*) FROM boxes_mirror WHERE shift_id = ?1 AND closed_at IS NOT NULL) AS closed_boxes,
  (SELECT COUNT(*) FROM boxes_mirror b WHERE b.shift_id = ?1 AND b.closed_at IS NULL
     AND EXISTS (SELECT 1 FROM codes_mirror c WHERE c.box_id = b.box_id)) AS filled_open_boxes`;

const DELETE_EMPTY_OPEN_BOXES = `DELETE FROM boxes_mirror WHERE shift_id = ? AND closed_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM codes_mirror c WHERE c.box_id = boxes_mirror.box_id)`;

const INSERT_RECORD = `INSERT INTO shift_close_outbox
  (event_id, shift_id, device_id, operator_id, product_id, product_name, planned_qty_snapshot, actual_qty, closed_box_count, reason_code, closed_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`;

const numberOrNull = (v: unknown): number | null => (v === null || v === undefined ? null : Number(v));

function closureOf(row: Record<string, unknown>): ShiftClosure {
  return {
    eventId: String(row.event_id),
    shiftId: String(row.shift_id),
    productId: String(row.product_id),
    productName: String(row.product_name ?? ""),
    plannedQtySnapshot: numberOrNull(row.planned_qty_snapshot),
    actualQty: Number(row.actual_qty),
    closedBoxCount: Number(row.closed_box_count),
    reasonCode: isCloseReason(row.reason_code) ? row.reason_code : null,
    closedAt: String(row.closed_at),
  };
}

/** Whether an insert failure is the unique closure-per-shift index, whatever
 * the driver's wording around it. */
export function isClosureUniqueViolation(error: unknown): boolean {
  const message = (error instanceof Error ? error.message : String(error)).toLowerCase();
  return message.includes("unique constraint failed: shift_close_outbox.shift_id") || message.includes("shift_close_outbox_shift_id_uq");
}

export async function existingRecord(db: Pick<StationDb, "all">, shiftId: string): Promise<ShiftClosure | null> {
  const rows = await db.all<Record<string, unknown>>(RECORD_OF_SHIFT, [shiftId]);
  return rows[0] ? closureOf(rows[0]) : null;
}

// A record exists, so the close was made: finish what it leaves behind and
// answer that record again.
export async function settle(db: Db, closure: ShiftClosure): Promise<ShiftClosure> {
  await db.atomic([
    { sql: DELETE_EMPTY_OPEN_BOXES, values: [closure.shiftId] },
    { sql: "UPDATE shift_mirror SET status = 'closed' WHERE id = ?", values: [closure.shiftId] },
  ]);
  return closure;
}

export const refuse = (code: string, message: string): never => {
  throw new DomainError(code, message);
};

export interface ShiftRow {
  readonly id: string;
  readonly productId: string;
  readonly productName: string;
  readonly plannedQty: number | null;
  readonly status: string;
}

export async function readShiftForClose(db: Pick<StationDb, "all">, shiftId: string): Promise<ShiftRow | null> {
  const rows = await db.all<Record<string, unknown>>("SELECT id, product_id, product_name, planned_qty, status FROM shift_mirror WHERE id = ?", [shiftId]);
  const row = rows[0];
  if (!row) return null;
  return {
    id: String(row.id),
    productId: String(row.product_id),
    productName: String(row.product_name ?? ""),
    plannedQty: numberOrNull(row.planned_qty),
    status: String(row.status),
  };
}

/**
 * The shift's counts frozen into a new closure, once nothing is left half
 * done: an open box holding a code blocks, and a missed plan needs a reason.
 */
export async function prepareClosure(db: Pick<StationDb, "all">, shift: ShiftRow, reasonCode: string | undefined, clock: CloseClock): Promise<ShiftClosure> {
  const counts = (await db.all<Record<string, unknown>>(COUNTS, [shift.id]))[0] ?? {};
  const actualQty = Number(counts.actual_qty ?? 0);
  const closedBoxCount = Number(counts.closed_boxes ?? 0);
  if (Number(counts.filled_open_boxes ?? 0) > 0) refuse("OPEN_BOX", OPEN_BOX_BLOCKS_CLOSE);
  const reason = checkCloseReason(shift.plannedQty, actualQty, reasonCode);
  if (!reason.ok) throw reason.error;
  return {
    eventId: (clock.newId ?? (() => crypto.randomUUID()))(),
    shiftId: shift.id,
    productId: shift.productId,
    productName: shift.productName,
    plannedQtySnapshot: shift.plannedQty,
    actualQty,
    closedBoxCount,
    reasonCode: reason.reason,
    closedAt: (clock.now ?? (() => new Date()))().toISOString(),
  };
}

export const EMPTY_OPEN_BOXES_DELETE = DELETE_EMPTY_OPEN_BOXES;
/** The record's insert as a select, for a caller that adds a condition. */
export const CLOSURE_INSERT_SELECT = `INSERT INTO shift_close_outbox
  (event_id, shift_id, device_id, operator_id, product_id, product_name, planned_qty_snapshot, actual_qty, closed_box_count, reason_code, closed_at)
SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?`;

export function closureValues(closure: ShiftClosure, request: Pick<PlainCloseRequest, "deviceId" | "operatorId">): SqlValue[] {
  return [
    closure.eventId,
    closure.shiftId,
    request.deviceId,
    request.operatorId,
    closure.productId,
    closure.productName,
    closure.plannedQtySnapshot,
    closure.actualQty,
    closure.closedBoxCount,
    closure.reasonCode,
    closure.closedAt,
  ];
}

/** A write that met the unique closure of its shift answers the record that won. */
export async function settleRace(db: Db, shiftId: string, error: unknown): Promise<ShiftClosure> {
  const raced = isClosureUniqueViolation(error) ? await existingRecord(db, shiftId) : null;
  if (raced) return settle(db, raced);
  throw error;
}

const LABEL_JOBS_OF_SHIFT = `SELECT
  (SELECT CASE WHEN json_valid(validation_print_context) THEN json_extract(validation_print_context, '$.policy.mode') END
     FROM shift_mirror WHERE id = ?1) AS mode,
  EXISTS (SELECT 1 FROM product_label_jobs WHERE shift_id = ?1 AND credential_ownership <> ?2) AS foreign_jobs,
  EXISTS (SELECT 1 FROM product_label_jobs WHERE shift_id = ?1 AND status <> 'completed') AS unfinished_jobs`;

/**
 * A shift that prints product labels closes only under the credential that
 * owns its label jobs, and only once every job is completed: a label still
 * on its way would otherwise lose its place in the closed shift.
 */
export async function checkProductLabelClose(db: Pick<StationDb, "all">, shiftId: string, credentialOwnership: string | undefined): Promise<void> {
  const ownership = credentialOwnership ?? "";
  const row = (await db.all<Record<string, unknown>>(LABEL_JOBS_OF_SHIFT, [shiftId, ownership]))[0];
  if (row?.mode !== "duplicate_dm") return;
  if (ownership === "") refuse("PRODUCT_LABEL_CREDENTIAL_REQUIRED", "PRODUCT_LABEL_CREDENTIAL_REQUIRED");
  if (Number(row.foreign_jobs) !== 0) refuse("PRODUCT_LABEL_CREDENTIAL_MISMATCH", "PRODUCT_LABEL_CREDENTIAL_MISMATCH");
  if (Number(row.unfinished_jobs) !== 0) refuse("PRODUCT_LABEL_UNRESOLVED", "PRODUCT_LABEL_UNRESOLVED");
}

/** The plain close itself, once no offline grant has a say in it. */
export async function writePlainClose(db: Db, request: PlainCloseRequest, clock: CloseClock = {}): Promise<ShiftClosure> {
  const shift = await readShiftForClose(db, request.shiftId);
  if (!shift) return refuse("SHIFT_NOT_AVAILABLE", SHIFT_NOT_AVAILABLE_OFFLINE);
  await checkProductLabelClose(db, shift.id, request.credentialOwnership);

  const earlier = await existingRecord(db, request.shiftId);
  if (earlier) return settle(db, earlier);
  if (shift.status === "closed") return refuse("SHIFT_ALREADY_CLOSED", SHIFT_ALREADY_CLOSED_TEXT);

  const closure = await prepareClosure(db, shift, request.reasonCode, clock);
  try {
    // The record, the box clean-up and the status land together or not at all.
    await db.atomic([
      { sql: INSERT_RECORD, values: closureValues(closure, request) },
      { sql: DELETE_EMPTY_OPEN_BOXES, values: [closure.shiftId] },
      { sql: "UPDATE shift_mirror SET status = 'closed' WHERE id = ?", values: [closure.shiftId] },
    ]);
  } catch (error) {
    return settleRace(db, request.shiftId, error);
  }
  return closure;
}

export async function offlineGrantsInstalled(db: Pick<StationDb, "all">): Promise<boolean> {
  return (await db.all("SELECT 1 AS installed FROM offline_grant_install_state WHERE id = 1")).length > 0;
}

export async function closeShiftWithoutGrants(db: Db, request: PlainCloseRequest, clock: CloseClock = {}): Promise<ShiftClosure> {
  if (await offlineGrantsInstalled(db)) throw new Error(GRANT_CLOSE_OWNER_REQUIRED);
  return writePlainClose(db, request, clock);
}
