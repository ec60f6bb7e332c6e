// Storing the server's answer to a pinned batch: one receipt row under an
// id made of the batch's identity, whose triggers apply the outcomes and
// release the pin and its outbox rows in the same statement. A receipt
// already stored must be exactly this one.
import type { AtomicStatementInput, StationDb } from "../../../store/station-db";
import { checkInventoryBatchResponse } from "../protocol/checks";
import type { InventoryBatchResponse } from "../protocol/records";
import { batchPinKey, batchReceiptId } from "./receipts";
import { readPinnedBatch, type PinnedBatch } from "./syncPin";

export const ACK_BATCH_EMPTY = "inventory acknowledgement batch is empty";
export const ACK_RECEIPT_CHANGED = "inventory acknowledgement receipt changed";
export const ACK_PERSISTENCE_FAILED = "inventory acknowledgement persistence failed";

/** Reads go to the database; writes are one atomic batch (the owner transaction's when evidence was used). */
export interface AnswerWriter {
  all<Row = Record<string, unknown>>(sql: string, values?: readonly (string | number | boolean | null)[]): Promise<Row[]>;
  atomic(statements: readonly AtomicStatementInput[]): Promise<number[]>;
}

const RECEIPT_COLUMNS = [
  "receipt_id",
  "inventory_id",
  "snapshot_id",
  "batch_id",
  "payload_digest",
  "response_json",
  "outbox_rows_json",
  "pin_key",
  "pin_value",
  "applied_at",
] as const;

type ReceiptRow = Record<(typeof RECEIPT_COLUMNS)[number], string>;

async function storedReceipt(db: Pick<StationDb, "all">, receiptId: string): Promise<ReceiptRow | null> {
  const rows = await db.all<ReceiptRow>(`SELECT ${RECEIPT_COLUMNS.join(", ")} FROM inventory_sync_ack_receipts_v3 WHERE receipt_id = ?`, [receiptId]);
  return rows[0] ?? null;
}

const sameRow = (a: ReceiptRow, b: ReceiptRow) => RECEIPT_COLUMNS.every((column) => a[column] === b[column]);

/**
 * Checks the answer against the pinned batch and stores it. Answers the
 * checked answer; fails with the receipt texts (or the store's own).
 */
export async function storeInventoryAnswer(
  writer: AnswerWriter,
  inventoryId: string,
  pinned: PinnedBatch,
  value: unknown,
): Promise<InventoryBatchResponse> {
  const { pin, pinValue } = pinned;
  const answer = checkInventoryBatchResponse(value, pin.request, inventoryId, pin.deviceId);
  const again = await readPinnedBatch(writer, inventoryId, pin.snapshotId, pin.deviceId);
  const last = pin.request.events[pin.request.events.length - 1];
  if (last === undefined) throw new Error(ACK_BATCH_EMPTY);
  const row: ReceiptRow = {
    receipt_id: batchReceiptId(inventoryId, pin.snapshotId, pin.request.batchId, pin.request.payloadDigest),
    inventory_id: inventoryId,
    snapshot_id: pin.snapshotId,
    batch_id: pin.request.batchId,
    payload_digest: pin.request.payloadDigest,
    response_json: JSON.stringify(answer),
    outbox_rows_json: JSON.stringify(pin.outboxRows),
    pin_key: batchPinKey(inventoryId, pin.snapshotId),
    pin_value: pinValue,
    applied_at: last.scannedAt,
  };
  const stored = await storedReceipt(writer, row.receipt_id);
  if (stored !== null) {
    if (!sameRow(stored, row)) throw new Error(ACK_RECEIPT_CHANGED);
    // The receipt is already applied: only a pin left behind is released.
    await writer.atomic([{ sql: "DELETE FROM station_meta WHERE key = ? AND value = ?", values: [row.pin_key, row.pin_value] }]);
    return answer;
  }
  if (again === null || again.pinValue !== pinValue) throw new Error(ACK_PERSISTENCE_FAILED);
  await writer.atomic([
    {
      sql: `INSERT INTO inventory_sync_ack_receipts_v3 (${RECEIPT_COLUMNS.join(", ")}) VALUES (${RECEIPT_COLUMNS.map(() => "?").join(", ")})
            ON CONFLICT (receipt_id) DO NOTHING`,
      values: RECEIPT_COLUMNS.map((column) => row[column]),
    },
  ]);
  const after = await storedReceipt(writer, row.receipt_id);
  if (after === null) throw new Error(ACK_PERSISTENCE_FAILED);
  if (!sameRow(after, row)) throw new Error(ACK_RECEIPT_CHANGED);
  return answer;
}
