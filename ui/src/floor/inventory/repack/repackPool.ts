// The repack inventory's own SSCC block in the station's pool. The block is
// this device's alone, so its row sits in `sscc_pool` beside production
// blocks of the same prefix, but repack serials come only from the row of
// the manifest's live block: a production block with lower serials is never
// taken for a new repack box, and the repack never moves a production row.
import { BOX_EXTENSION_DIGIT, deleteSsccBlocks, insertSsccBlock } from "../../../store/sscc/pool";
import type { StationDb } from "../../../store/station-db";
import type { InventoryManifest, InventorySsccBlock } from "../protocol/records";

type PoolDb = Pick<StationDb, "run" | "all">;

/** The live block a repack takes serials from; null for a check inventory or a block of another extension digit. */
export function liveRepackBlock(manifest: Pick<InventoryManifest, "mode" | "sscc">): InventorySsccBlock | null {
  const block = manifest.sscc;
  if (manifest.mode !== "repack" || block === null || block.extensionDigit !== BOX_EXTENSION_DIGIT) return null;
  return block;
}

/**
 * Brings the pool in line with a published or refreshed manifest: the rows
 * of the revoked blocks go, and the live block is stored (its first serial
 * follows what the server says was used; an existing row only moves on).
 */
export async function storeInventorySsccBlock(db: PoolDb, manifest: InventoryManifest): Promise<void> {
  const block = liveRepackBlock(manifest);
  if (block === null) return;
  const revoked = manifest.ssccRevokedFrom.filter((first) => first !== block.fromSerial);
  await deleteSsccBlocks(db, block.issuerPrefix, BOX_EXTENSION_DIGIT, revoked);
  await insertSsccBlock(db, {
    issuerPrefix: block.issuerPrefix,
    extensionDigit: BOX_EXTENSION_DIGIT,
    fromSerial: block.fromSerial,
    toSerial: block.toSerial,
    consumedThroughSerial: block.consumedThroughSerial,
  });
}

/** Removes the live block's row once the inventory is left (every serial used is then delivered). */
export async function removeInventorySsccBlock(db: PoolDb, manifest: Pick<InventoryManifest, "mode" | "sscc">): Promise<void> {
  const block = liveRepackBlock(manifest);
  if (block === null) return;
  await deleteSsccBlocks(db, block.issuerPrefix, BOX_EXTENSION_DIGIT, [block.fromSerial]);
}

const ROW_OF_BLOCK = `SELECT rowid AS pool_row_id, next_serial, to_serial FROM sscc_pool
WHERE issuer_prefix = ? AND extension_digit = ? AND from_serial = ? AND next_serial <= to_serial`;

/** The live block's row and the serial it offers next, without taking it; null when it is used up or absent. */
export async function peekRepackSerial(db: PoolDb, block: InventorySsccBlock): Promise<{ poolRowId: number; serial: number } | null> {
  const rows = await db.all<{ pool_row_id: unknown; next_serial: unknown }>(ROW_OF_BLOCK, [block.issuerPrefix, BOX_EXTENSION_DIGIT, block.fromSerial]);
  const row = rows[0];
  if (!row || !Number.isSafeInteger(row.pool_row_id) || !Number.isSafeInteger(row.next_serial)) return null;
  return { poolRowId: row.pool_row_id as number, serial: row.next_serial as number };
}

const TAKE_FROM_BLOCK = `UPDATE sscc_pool SET next_serial = next_serial + 1
WHERE issuer_prefix = ? AND extension_digit = ? AND from_serial = ? AND next_serial <= to_serial
RETURNING next_serial - 1 AS serial`;

/** Takes the live block's next serial in one statement; null when it has none left. */
export async function takeRepackSerial(db: PoolDb, block: InventorySsccBlock): Promise<number | null> {
  const rows = await db.all<{ serial: unknown }>(TAKE_FROM_BLOCK, [block.issuerPrefix, BOX_EXTENSION_DIGIT, block.fromSerial]);
  const serial = rows[0]?.serial;
  return Number.isSafeInteger(serial) ? (serial as number) : null;
}

/** The batch statement that raises the live block's serial only while it is still `serial` and within its block. */
export function raiseRepackSerialStatement(poolRowId: number, serial: number) {
  return {
    sql: "UPDATE sscc_pool SET next_serial = next_serial + 1 WHERE rowid = ? AND next_serial = ? AND next_serial <= to_serial",
    values: [poolRowId, serial],
    expectedChanges: 1,
  };
}
