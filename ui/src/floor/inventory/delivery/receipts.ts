// The station side of inventory receipts: a checked batch answer or
// progress page becomes one receipt row under an id made from its content.
// The store's triggers check the row against the pinned request, the
// outbox, the floor-task pointer and the terminal's cursor, and apply it in
// the same statement. Storing the same receipt again changes nothing; the
// same id with other content is refused. Failures come back as values with
// the store's own texts.
import type { StationDb } from "../../../store/station-db";
import type { InventoryBatchResponse, InventoryEventBatch, InventoryProgressPage } from "../protocol/records";

export const ACK_RECEIPT_CHANGED = "inventory acknowledgement receipt changed";
export const ACK_RECEIPT_INVALID = "inventory acknowledgement receipt invalid";
export const OUTBOX_PAYLOAD_CHANGED = "inventory outbox payload changed";
export const PROGRESS_CIVIL_DATE_INVALID = "inventory progress civil date invalid";
export const PROGRESS_RECEIPT_INVALID = "inventory progress receipt invalid";
export const RECEIPT_PIN_UNREADABLE = "inventory receipt pin is unreadable";

const RECEIPT_TEXTS = [ACK_RECEIPT_CHANGED, ACK_RECEIPT_INVALID, OUTBOX_PAYLOAD_CHANGED, PROGRESS_CIVIL_DATE_INVALID, PROGRESS_RECEIPT_INVALID];

export const FLOOR_TASK_POINTER_KEY = "active_inventory_floor_task_v1";

export type ReceiptOutcome = { ok: true; receiptId: string } | { ok: false; error: string };

/** One pinned outbox row, as the pin keeps it. */
export interface PinnedOutboxRow {
  id: number;
  eventId: string;
  payloadJson: string;
}

/** The pin of a batch in flight, as `station_meta` holds it. */
export interface BatchPin {
  inventoryId: string;
  snapshotId: string;
  deviceId: string;
  request: InventoryEventBatch;
  outboxRows: PinnedOutboxRow[];
}

export const batchPinKey = (inventoryId: string, snapshotId: string) => `inventory_sync_batch_v1:${inventoryId}:${snapshotId}`;

export const batchReceiptId = (inventoryId: string, snapshotId: string, batchId: string, payloadDigest: string) =>
  `${inventoryId}:${snapshotId}:${batchId}:${payloadDigest}`;

export const progressReceiptId = (
  inventoryId: string,
  snapshotId: string,
  deviceId: string,
  requestedCursor: string | null,
  priorResultRevision: number,
  resultRevision: number,
  nextCursor: string | null,
) =>
  [inventoryId, snapshotId, deviceId, requestedCursor ?? "root", priorResultRevision, resultRevision, nextCursor ?? "end"].join(":");

// The store's text in a refusal, or the refusal as it came.
function refusal(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error);
  return RECEIPT_TEXTS.find((text) => message.includes(text)) ?? message;
}

async function insertReceipt(db: StationDb, sql: string, values: Array<string | number | null>, receiptId: string): Promise<ReceiptOutcome> {
  try {
    await db.run(sql, values);
    return { ok: true, receiptId };
  } catch (error) {
    return { ok: false, error: refusal(error) };
  }
}

function readPin(pinValue: string): BatchPin | null {
  try {
    const pin = JSON.parse(pinValue) as Partial<BatchPin> | null;
    if (pin === null || typeof pin !== "object" || !Array.isArray(pin.outboxRows) || pin.request === undefined) return null;
    if (!Array.isArray(pin.request.events) || pin.request.events.length === 0) return null;
    return pin as BatchPin;
  } catch {
    return null;
  }
}

/**
 * Stores a checked batch answer against the pin it answers (the pin's JSON
 * text exactly as `station_meta` holds it). An accepted answer records the
 * outcomes, claims and conflicts, invalidates boxes that lost a claim, and
 * removes the pinned outbox rows and the pin.
 */
export async function storeBatchAnswer(
  db: StationDb,
  inventoryId: string,
  pinValue: string,
  answer: InventoryBatchResponse,
): Promise<ReceiptOutcome> {
  const pin = readPin(pinValue);
  if (pin === null) return { ok: false, error: RECEIPT_PIN_UNREADABLE };
  const lastEvent = pin.request.events[pin.request.events.length - 1]!;
  const receiptId = batchReceiptId(inventoryId, answer.snapshotId, answer.batchId, answer.payloadDigest);
  return insertReceipt(
    db,
    `INSERT INTO inventory_sync_ack_receipts_v3 (
      receipt_id, inventory_id, snapshot_id, batch_id, payload_digest, response_json, outbox_rows_json, pin_key, pin_value, applied_at
    ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
    ON CONFLICT (receipt_id) DO NOTHING`,
    [
      receiptId,
      inventoryId,
      answer.snapshotId,
      answer.batchId,
      answer.payloadDigest,
      JSON.stringify(answer),
      JSON.stringify(pin.outboxRows),
      batchPinKey(inventoryId, answer.snapshotId),
      pinValue,
      lastEvent.scannedAt,
    ],
    receiptId,
  );
}

export interface ProgressRequest {
  inventoryId: string;
  snapshotId: string;
  deviceId: string;
  /** The cursor the page was asked for, null for the first page. */
  requestedCursor: string | null;
  /** The terminal's result revision when the page was asked for. */
  priorResultRevision: number;
  /** The floor-task pointer's JSON text as `station_meta` holds it. */
  pointerValue: string;
  credentialOwnership: string;
}

/**
 * Stores a checked progress page. An accepted page updates the claims and
 * their classes, opens conflicts for codes another station won, applies
 * the administrator's corrections, invalidates boxes that lost a claim and
 * moves the terminal's cursor. An empty page is dated by the terminal row.
 */
export async function storeProgressPage(db: StationDb, request: ProgressRequest, page: InventoryProgressPage): Promise<ReceiptOutcome> {
  const receiptId = progressReceiptId(
    request.inventoryId,
    request.snapshotId,
    request.deviceId,
    request.requestedCursor,
    request.priorResultRevision,
    page.resultRevision,
    page.nextCursor,
  );
  const lastItem = page.items[page.items.length - 1];
  return insertReceipt(
    db,
    `INSERT INTO inventory_progress_receipts_v2 (
      receipt_id, inventory_id, snapshot_id, device_id, requested_cursor, prior_result_revision, page_json,
      pointer_key, pointer_value, credential_ownership, applied_at
    )
    SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, (
      SELECT t.updated_at FROM inventory_terminal_state t WHERE t.inventory_id = ? AND t.snapshot_id = ? AND t.device_id = ?
    ))
    WHERE 1
    ON CONFLICT (receipt_id) DO NOTHING`,
    [
      receiptId,
      request.inventoryId,
      request.snapshotId,
      request.deviceId,
      request.requestedCursor,
      request.priorResultRevision,
      JSON.stringify(page),
      FLOOR_TASK_POINTER_KEY,
      request.pointerValue,
      request.credentialOwnership,
      lastItem?.correctedAt ?? null,
      request.inventoryId,
      request.snapshotId,
      request.deviceId,
    ],
    receiptId,
  );
}
