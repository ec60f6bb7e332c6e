// Box and pallet exceptions: the rows the store's triggers apply locally
// and the sync engine delivers, with the reads and deletes it needs.
import type { StationDb } from "../../store/station-db";
import type { BoxException, PalletException, StoredBoxException, StoredPalletException } from "./records";

type Db = Pick<StationDb, "run" | "all">;
type Row = Record<string, unknown>;

export const REASON_MAX_LENGTH = 500;
export const INVALID_EXCEPTION_REASON = "An exception reason must be 1 to 500 characters";
export const INVALID_EXCEPTION_LIMIT = "An exception read limit must be a positive whole number";
export const INVALID_EXCEPTION_CEILING = "An exception ceiling must be a whole number";

/** The first `max` characters (whole code points, never half a pair). */
function firstCharacters(text: string, max: number): string {
  const points = Array.from(text);
  return points.length <= max ? text : points.slice(0, max).join("");
}

/** A reason as the operator gave it: trimmed, 1 to 500 characters; anything else is refused. */
export function checkExceptionReason(reason: unknown): string {
  if (typeof reason !== "string") throw new Error(INVALID_EXCEPTION_REASON);
  const trimmed = reason.trim();
  const length = Array.from(trimmed).length;
  if (length < 1 || length > REASON_MAX_LENGTH) throw new Error(INVALID_EXCEPTION_REASON);
  return trimmed;
}

export async function appendBoxException(db: Db, row: BoxException): Promise<void> {
  await db.run(
    `INSERT INTO box_exceptions_mirror (kind, box_id, code_hash, target_scanned_at, shift_id, terminal_id, operator_id, reason, at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [row.kind, row.boxId, row.codeHash, row.targetScannedAt, row.shiftId, row.terminalId, row.operatorId, row.reason, row.at],
  );
}

/** Appends a pallet exception; its reason is cut to its first 500 characters. */
export async function appendPalletException(db: Db, row: PalletException): Promise<void> {
  await db.run(
    `INSERT INTO pallet_exceptions_mirror (kind, pallet_id, shift_id, terminal_id, operator_id, reason, occurred_at)
VALUES (?, ?, ?, ?, ?, ?, ?)`,
    [row.kind, row.palletId, row.shiftId, row.terminalId, row.operatorId, firstCharacters(row.reason, REASON_MAX_LENGTH), row.occurredAt],
  );
}

function checkLimit(limit: number): number {
  if (!Number.isSafeInteger(limit) || limit < 1) throw new Error(INVALID_EXCEPTION_LIMIT);
  return limit;
}

function checkCeiling(ceiling: number): number {
  if (!Number.isSafeInteger(ceiling)) throw new Error(INVALID_EXCEPTION_CEILING);
  return ceiling;
}

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

function boxExceptionOf(row: Row): StoredBoxException {
  return {
    id: Number(row.id),
    kind: row.kind as StoredBoxException["kind"],
    boxId: String(row.box_id),
    codeHash: text(row.code_hash),
    targetScannedAt: text(row.target_scanned_at),
    shiftId: String(row.shift_id),
    terminalId: text(row.terminal_id),
    operatorId: text(row.operator_id),
    reason: text(row.reason),
    at: String(row.at),
  };
}

function palletExceptionOf(row: Row): StoredPalletException {
  return {
    id: Number(row.id),
    kind: row.kind as StoredPalletException["kind"],
    palletId: String(row.pallet_id),
    shiftId: String(row.shift_id),
    terminalId: text(row.terminal_id),
    operatorId: text(row.operator_id),
    reason: String(row.reason),
    occurredAt: String(row.occurred_at),
  };
}

// `? IS NULL OR id <= ?`: without a ceiling every row qualifies.
export async function readBoxExceptions(db: Db, limit: number, ceilingId?: number): Promise<StoredBoxException[]> {
  const ceiling = ceilingId === undefined ? null : checkCeiling(ceilingId);
  const rows = await db.all<Row>("SELECT * FROM box_exceptions_mirror WHERE ? IS NULL OR id <= ? ORDER BY id LIMIT ?", [ceiling, ceiling, checkLimit(limit)]);
  return rows.map(boxExceptionOf);
}

export async function readPalletExceptions(db: Db, limit: number, ceilingId?: number): Promise<StoredPalletException[]> {
  const ceiling = ceilingId === undefined ? null : checkCeiling(ceilingId);
  const rows = await db.all<Row>("SELECT * FROM pallet_exceptions_mirror WHERE ? IS NULL OR id <= ? ORDER BY id LIMIT ?", [
    ceiling,
    ceiling,
    checkLimit(limit),
  ]);
  return rows.map(palletExceptionOf);
}

export async function deleteBoxExceptionsThrough(db: Db, ceilingId: number): Promise<void> {
  await db.run("DELETE FROM box_exceptions_mirror WHERE id <= ?", [checkCeiling(ceilingId)]);
}

export async function deletePalletExceptionsThrough(db: Db, ceilingId: number): Promise<void> {
  await db.run("DELETE FROM pallet_exceptions_mirror WHERE id <= ?", [checkCeiling(ceilingId)]);
}

async function single(db: Db, sql: string): Promise<unknown> {
  const rows = await db.all<Row>(sql);
  return rows[0]?.value ?? null;
}

export async function countBoxExceptions(db: Db): Promise<number> {
  return Number(await single(db, "SELECT COUNT(*) AS value FROM box_exceptions_mirror"));
}

export async function countPalletExceptions(db: Db): Promise<number> {
  return Number(await single(db, "SELECT COUNT(*) AS value FROM pallet_exceptions_mirror"));
}

export async function oldestBoxExceptionAt(db: Db): Promise<string | null> {
  return text(await single(db, "SELECT MIN(at) AS value FROM box_exceptions_mirror"));
}

export async function oldestPalletExceptionAt(db: Db): Promise<string | null> {
  return text(await single(db, "SELECT MIN(occurred_at) AS value FROM pallet_exceptions_mirror"));
}
