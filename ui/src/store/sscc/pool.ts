// The local pool of SSCC serial blocks (`sscc_pool`). Boxes and pallets
// take their serials from here without asking the server, so they close
// offline; blocks come from the shift bundle and from the top-up loop.
import { ssccSerialCapacity } from "../../devices/codes/gs1";
import type { StationDb } from "../station-db";

export type SsccPoolDb = Pick<StationDb, "run" | "all">;

/** Extension digit of box serials; pallets use 1. */
export const BOX_EXTENSION_DIGIT = 0;
export const PALLET_EXTENSION_DIGIT = 1;

/** A block as the server sends it. */
export interface SsccBlock {
  issuerPrefix: string;
  extensionDigit: number;
  fromSerial: number;
  toSerial: number;
  /** The last serial already used, or null (or absent) when none is. */
  consumedThroughSerial?: number | null;
}

export const INVALID_SSCC_BLOCK = "Invalid box SSCC top-up block";
export const INVALID_SSCC_REVOCATION = "Invalid box SSCC revocation";

const asRecord = (value: unknown): Record<string, unknown> | null =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

/** Serials an issuer prefix leaves room for, or 0 when the prefix cannot make an SSCC at all. */
function capacityOf(prefix: string): number {
  try {
    return ssccSerialCapacity(prefix);
  } catch {
    return 0;
  }
}

/**
 * Checks a block received for `issuerPrefix` and `extensionDigit` and
 * answers it in its stored form; anything else throws "Invalid box SSCC
 * top-up block". Besides its form, every serial of the block must fit the
 * prefix: an SSCC has 17 digits before its check digit (extension digit,
 * prefix, serial), so a serial with more digits than 16 minus the prefix
 * length can never make one, and a pool holding such serials would burn
 * one on every close and never close a box.
 */
export function checkSsccBlock(value: unknown, issuerPrefix: string, extensionDigit: number): SsccBlock {
  const v = asRecord(value);
  if (!v || v.issuerPrefix !== issuerPrefix || v.extensionDigit !== extensionDigit) throw new Error(INVALID_SSCC_BLOCK);
  const { fromSerial, toSerial } = v;
  if (!Number.isSafeInteger(fromSerial) || !Number.isSafeInteger(toSerial)) throw new Error(INVALID_SSCC_BLOCK);
  const from = fromSerial as number;
  const to = toSerial as number;
  if (from < 0 || to < from || to >= capacityOf(issuerPrefix)) throw new Error(INVALID_SSCC_BLOCK);
  const consumed = v.consumedThroughSerial;
  if (consumed !== undefined && consumed !== null) {
    if (!Number.isSafeInteger(consumed) || (consumed as number) < from - 1 || (consumed as number) > to) throw new Error(INVALID_SSCC_BLOCK);
  }
  return { issuerPrefix, extensionDigit, fromSerial: from, toSerial: to, consumedThroughSerial: (consumed as number | null | undefined) ?? null };
}

/** Checks a list of revoked first serials; anything else throws "Invalid box SSCC revocation". */
export function checkSsccRevocations(value: unknown): number[] {
  if (!Array.isArray(value)) throw new Error(INVALID_SSCC_REVOCATION);
  return value.map((first) => {
    if (!Number.isSafeInteger(first) || (first as number) < 0) throw new Error(INVALID_SSCC_REVOCATION);
    return first as number;
  });
}

const UPSERT_BLOCK = `INSERT INTO sscc_pool (issuer_prefix, extension_digit, from_serial, to_serial, next_serial)
VALUES (?, ?, ?, ?, ?)
ON CONFLICT (issuer_prefix, extension_digit, from_serial) DO UPDATE SET next_serial = MAX(next_serial, excluded.next_serial)`;

/**
 * Stores a block. Its first serial to hand out follows what the server says
 * was used; box serial 0 is never handed out. A block already held only
 * moves its next serial forward, never back.
 */
export async function insertSsccBlock(db: SsccPoolDb, block: SsccBlock): Promise<void> {
  const checked = checkSsccBlock(block, block.issuerPrefix, block.extensionDigit);
  let next = checked.consumedThroughSerial != null ? checked.consumedThroughSerial + 1 : checked.fromSerial;
  if (checked.extensionDigit === BOX_EXTENSION_DIGIT) next = Math.max(next, 1);
  await db.run(UPSERT_BLOCK, [checked.issuerPrefix, checked.extensionDigit, checked.fromSerial, checked.toSerial, next]);
}

// The list travels as one JSON text, so its length never changes the
// statement and no list is too long for SQLite's parameter limit.
const DELETE_BLOCKS = `DELETE FROM sscc_pool
WHERE issuer_prefix = ? AND extension_digit = ? AND from_serial IN (SELECT value FROM json_each(?))`;

export async function deleteSsccBlocks(db: SsccPoolDb, issuerPrefix: string, extensionDigit: number, firstSerials: readonly number[]): Promise<void> {
  if (firstSerials.length === 0) return;
  await db.run(DELETE_BLOCKS, [issuerPrefix, extensionDigit, JSON.stringify(firstSerials)]);
}

// Choice and increment in one statement: two callers can never be handed
// the same serial, and serials leave the first block that has any in order.
const TAKE_NEXT = `UPDATE sscc_pool SET next_serial = next_serial + 1
WHERE rowid = (
  SELECT rowid FROM sscc_pool
  WHERE issuer_prefix = ? AND extension_digit = ? AND next_serial <= to_serial
  ORDER BY from_serial LIMIT 1
)
RETURNING next_serial - 1 AS serial`;

const PEEK_NEXT = `SELECT rowid AS pool_row_id, next_serial FROM sscc_pool
WHERE issuer_prefix = ? AND extension_digit = ? AND next_serial <= to_serial
ORDER BY from_serial LIMIT 1`;

/** The pool row a close under offline grants hands to its batch, and the serial it offers, without taking it. */
export async function peekNextSsccSerial(
  db: Pick<SsccPoolDb, "all">,
  issuerPrefix: string,
  extensionDigit: number,
): Promise<{ poolRowId: number; serial: number } | null> {
  const rows = await db.all<{ pool_row_id: unknown; next_serial: unknown }>(PEEK_NEXT, [issuerPrefix, extensionDigit]);
  const row = rows[0];
  if (!row) return null;
  if (!Number.isSafeInteger(row.pool_row_id) || !Number.isSafeInteger(row.next_serial)) {
    throw new Error(`SSCC pool answered a row that is not whole numbers: ${String(row.pool_row_id)}, ${String(row.next_serial)}`);
  }
  return { poolRowId: row.pool_row_id as number, serial: row.next_serial as number };
}

/** The next serial of the pool, or null when none is left. A serial taken is never given back. */
export async function takeNextSsccSerial(db: SsccPoolDb, issuerPrefix: string, extensionDigit: number): Promise<number | null> {
  const rows = await db.all<{ serial: unknown }>(TAKE_NEXT, [issuerPrefix, extensionDigit]);
  const serial = rows[0]?.serial;
  if (serial === undefined) return null;
  if (!Number.isSafeInteger(serial)) throw new Error(`SSCC pool answered a serial that is not a whole number: ${String(serial)}`);
  return serial as number;
}

const COUNT_LEFT = `SELECT COALESCE(SUM(to_serial - next_serial + 1), 0) AS serials_left FROM sscc_pool
WHERE issuer_prefix = ? AND extension_digit = ? AND next_serial <= to_serial`;

export async function countSsccSerialsLeft(db: SsccPoolDb, issuerPrefix: string, extensionDigit: number): Promise<number> {
  const rows = await db.all<{ serials_left: unknown }>(COUNT_LEFT, [issuerPrefix, extensionDigit]);
  const left = Number(rows[0]?.serials_left ?? 0);
  return Number.isFinite(left) ? left : 0;
}

/** A block of a shift bundle with the first serials the server withdrew from its prefix and extension digit. */
export interface BundleSsccEntry {
  readonly block: unknown;
  readonly revokedFrom: unknown;
}

interface CheckedEntry {
  block: SsccBlock;
  revokedFrom: number[];
}

function checkBundleEntry(entry: BundleSsccEntry, extensionDigit: number): CheckedEntry {
  const prefix = asRecord(entry.block)?.issuerPrefix;
  if (typeof prefix !== "string") throw new Error(INVALID_SSCC_BLOCK);
  const block = checkSsccBlock(entry.block, prefix, extensionDigit);
  const revoked = entry.revokedFrom === undefined || entry.revokedFrom === null ? [] : checkSsccRevocations(entry.revokedFrom);
  return { block, revokedFrom: revoked.filter((first) => first !== block.fromSerial) };
}

/**
 * The SSCC step of a full shift bundle: for the box block and the pallet
 * block, the revoked blocks of its prefix and extension digit go (never the
 * block itself), then the block is stored. Both are checked before anything
 * is written, so a refused block leaves the pool as it was.
 */
export async function storeBundleSsccBlocks(
  db: SsccPoolDb,
  blocks: { readonly box: BundleSsccEntry | null; readonly pallet: BundleSsccEntry | null },
): Promise<void> {
  const entries = [
    blocks.box ? checkBundleEntry(blocks.box, BOX_EXTENSION_DIGIT) : null,
    blocks.pallet ? checkBundleEntry(blocks.pallet, PALLET_EXTENSION_DIGIT) : null,
  ];
  for (const entry of entries) {
    if (!entry) continue;
    await deleteSsccBlocks(db, entry.block.issuerPrefix, entry.block.extensionDigit, entry.revokedFrom);
    await insertSsccBlock(db, entry.block);
  }
}
