// What the repack workflow reads of the store: this station's terminal row,
// the open or closed boxes with their counts, the journal row of an event,
// print attempts and remote reprint requests. Reads only; every write is a
// journal row whose trigger applies it.
import type { StationDb } from "../../../store/station-db";
import type { SnapshotKey } from "./engineStore";

export type RepackPhase = "awaiting-old-box" | "scanning" | "closed-pending-print" | "invalidated";
export type RepackBoxState = "open" | "closed" | "invalidated";
export type RepackPrintState = "not_ready" | "pending" | "printing" | "printed" | "failed";

export interface RepackBox {
  boxId: string;
  oldSsccContext: string | null;
  newSscc: string;
  productionDate: string;
  capacity: number;
  itemCount: number;
  lastItemId: string | null;
  state: RepackBoxState;
  printState: RepackPrintState;
  printErrorCode: string | null;
  invalidationSource: "claim_lost" | "admin" | null;
  ownerDeviceId: string;
  printAttemptCount: number;
}

export interface RepackTerminal {
  activeProductionDate: string | null;
  openBoxId: string | null;
  nextDeviceSequence: number;
}

const BOX_COLUMNS = `b.box_id, b.old_sscc_context, b.new_sscc, b.production_date, b.capacity, b.state, b.print_state, b.print_error_code,
  b.invalidation_source, b.owner_device_id, b.print_attempt_count,
  (SELECT COUNT(*) FROM inventory_repack_items_mirror i
    WHERE i.inventory_id = b.inventory_id AND i.snapshot_id = b.snapshot_id AND i.box_id = b.box_id AND i.removed_at IS NULL) AS item_count,
  (SELECT i.item_id FROM inventory_repack_items_mirror i
    WHERE i.inventory_id = b.inventory_id AND i.snapshot_id = b.snapshot_id AND i.box_id = b.box_id AND i.removed_at IS NULL
    ORDER BY i.position DESC LIMIT 1) AS last_item_id`;

interface RawBox {
  box_id: string;
  old_sscc_context: string | null;
  new_sscc: string;
  production_date: string;
  capacity: number;
  state: RepackBoxState;
  print_state: RepackPrintState;
  print_error_code: string | null;
  invalidation_source: "claim_lost" | "admin" | null;
  owner_device_id: string;
  print_attempt_count: number;
  item_count: number;
  last_item_id: string | null;
}

const boxOf = (r: RawBox): RepackBox => ({
  boxId: r.box_id,
  oldSsccContext: r.old_sscc_context,
  newSscc: r.new_sscc,
  productionDate: r.production_date,
  capacity: Number(r.capacity),
  itemCount: Number(r.item_count),
  lastItemId: r.last_item_id,
  state: r.state,
  printState: r.print_state,
  printErrorCode: r.print_error_code,
  invalidationSource: r.invalidation_source,
  ownerDeviceId: r.owner_device_id,
  printAttemptCount: Number(r.print_attempt_count),
});

export async function readRepackBox(db: StationDb, key: SnapshotKey, boxId: string): Promise<RepackBox | null> {
  const rows = await db.all<RawBox>(`SELECT ${BOX_COLUMNS} FROM inventory_repack_boxes_mirror b WHERE b.inventory_id = ? AND b.snapshot_id = ? AND b.box_id = ?`, [
    key.inventoryId,
    key.snapshotId,
    boxId,
  ]);
  return rows[0] ? boxOf(rows[0]) : null;
}

/** The phase of a station from its terminal row's open box. */
export function repackPhaseOf(box: RepackBox | null): RepackPhase {
  if (box === null) return "awaiting-old-box";
  if (box.state === "invalidated") return "invalidated";
  if (box.state === "closed" && box.printState !== "printed") return "closed-pending-print";
  if (box.state === "closed") return "awaiting-old-box";
  return "scanning";
}

export interface RepackView {
  phase: RepackPhase;
  box: RepackBox | null;
  terminal: RepackTerminal | null;
}

/** The station's phase and its open box (null without one): the terminal row and its box in one statement. */
export async function readRepackView(db: StationDb, key: SnapshotKey, deviceId: string): Promise<RepackView> {
  const rows = await db.all<Partial<RawBox> & { active_production_date: string | null; open_repack_box_id: string | null; next_device_sequence: number }>(
    `SELECT t.active_production_date, t.open_repack_box_id, t.next_device_sequence, ${BOX_COLUMNS}
     FROM inventory_terminal_state t
     LEFT JOIN inventory_repack_boxes_mirror b ON b.inventory_id = t.inventory_id AND b.snapshot_id = t.snapshot_id AND b.box_id = t.open_repack_box_id
     WHERE t.inventory_id = ? AND t.snapshot_id = ? AND t.device_id = ?`,
    [key.inventoryId, key.snapshotId, deviceId],
  );
  const r = rows[0];
  if (!r) return { phase: repackPhaseOf(null), box: null, terminal: null };
  const terminal = { activeProductionDate: r.active_production_date, openBoxId: r.open_repack_box_id, nextDeviceSequence: Number(r.next_device_sequence) };
  const box = terminal.openBoxId && typeof r.box_id === "string" ? boxOf(r as RawBox) : null;
  return { phase: repackPhaseOf(box), box, terminal };
}

export interface RepackJournalRow {
  eventId: string;
  deviceId: string;
  operatorId: string;
  occurredAt: string;
  eventKind: string;
  normalizedIdentity: string;
  localVerdict: string;
  action: string;
  boxId: string;
  closeBox: boolean;
  payloadJson: string;
}

export async function readRepackJournalRow(db: StationDb, key: SnapshotKey, eventId: string): Promise<RepackJournalRow | null> {
  const rows = await db.all<Record<string, unknown>>(
    `SELECT event_id, device_id, operator_id, occurred_at, event_kind, normalized_identity, local_verdict, action, box_id, close_box, payload_json
     FROM inventory_repack_journal WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?`,
    [key.inventoryId, key.snapshotId, eventId],
  );
  const r = rows[0];
  if (!r) return null;
  return {
    eventId: String(r.event_id),
    deviceId: String(r.device_id),
    operatorId: String(r.operator_id),
    occurredAt: String(r.occurred_at),
    eventKind: String(r.event_kind),
    normalizedIdentity: String(r.normalized_identity),
    localVerdict: String(r.local_verdict),
    action: String(r.action),
    boxId: String(r.box_id),
    closeBox: Number(r.close_box) === 1,
    payloadJson: String(r.payload_json),
  };
}

export interface PrintAttemptRow {
  attemptId: string;
  boxId: string;
  kind: "initial" | "reprint";
  attemptNumber: number;
  state: "printing" | "printed" | "failed";
  errorCode: string | null;
  attemptedAt: string;
  completedAt: string | null;
}

const attemptOf = (r: Record<string, unknown>): PrintAttemptRow => ({
  attemptId: String(r.attempt_id),
  boxId: String(r.box_id),
  kind: r.kind as PrintAttemptRow["kind"],
  attemptNumber: Number(r.attempt_number),
  state: r.state as PrintAttemptRow["state"],
  errorCode: (r.error_code as string | null) ?? null,
  attemptedAt: String(r.attempted_at),
  completedAt: (r.completed_at as string | null) ?? null,
});
const ATTEMPT_COLUMNS = "attempt_id, box_id, kind, attempt_number, state, error_code, attempted_at, completed_at";

export async function readPrintAttempt(db: StationDb, key: SnapshotKey, attemptId: string): Promise<PrintAttemptRow | null> {
  const rows = await db.all<Record<string, unknown>>(
    `SELECT ${ATTEMPT_COLUMNS} FROM inventory_repack_print_attempts WHERE inventory_id = ? AND snapshot_id = ? AND attempt_id = ?`,
    [key.inventoryId, key.snapshotId, attemptId],
  );
  return rows[0] ? attemptOf(rows[0]) : null;
}

export async function readLatestAttempt(db: StationDb, key: SnapshotKey, boxId: string): Promise<PrintAttemptRow | null> {
  const rows = await db.all<Record<string, unknown>>(
    `SELECT ${ATTEMPT_COLUMNS} FROM inventory_repack_print_attempts WHERE inventory_id = ? AND snapshot_id = ? AND box_id = ?
     ORDER BY attempt_number DESC LIMIT 1`,
    [key.inventoryId, key.snapshotId, boxId],
  );
  return rows[0] ? attemptOf(rows[0]) : null;
}

/** The latest reprint of this station's boxes that did not print (still printing or failed), when it is its box's latest attempt. */
export async function readUnfinishedReprint(db: StationDb, key: SnapshotKey, deviceId: string): Promise<PrintAttemptRow | null> {
  const rows = await db.all<Record<string, unknown>>(
    `SELECT ${ATTEMPT_COLUMNS.split(", ").map((c) => "p." + c).join(", ")} FROM inventory_repack_print_attempts p
     JOIN inventory_repack_boxes_mirror b ON b.inventory_id = p.inventory_id AND b.snapshot_id = p.snapshot_id AND b.box_id = p.box_id
     WHERE p.inventory_id = ? AND p.snapshot_id = ? AND b.owner_device_id = ? AND p.kind = 'reprint' AND p.state IN ('printing', 'failed')
       AND p.attempt_number = (SELECT MAX(q.attempt_number) FROM inventory_repack_print_attempts q
         WHERE q.inventory_id = p.inventory_id AND q.snapshot_id = p.snapshot_id AND q.box_id = p.box_id)
     ORDER BY p.attempted_at DESC, p.attempt_id DESC LIMIT 1`,
    [key.inventoryId, key.snapshotId, deviceId],
  );
  return rows[0] ? attemptOf(rows[0]) : null;
}

export interface RemoteReprintRequest {
  correctionId: string;
  boxId: string;
  requestedAt: string;
}

export async function readOldestRemoteReprint(db: StationDb, key: SnapshotKey, deviceId: string): Promise<RemoteReprintRequest | null> {
  const rows = await db.all<{ correction_id: string; box_id: string; requested_at: string }>(
    `SELECT correction_id, box_id, requested_at FROM inventory_remote_reprint_requests
     WHERE inventory_id = ? AND snapshot_id = ? AND owner_device_id = ? AND completed_at IS NULL
     ORDER BY requested_at, correction_id LIMIT 1`,
    [key.inventoryId, key.snapshotId, deviceId],
  );
  const r = rows[0];
  return r ? { correctionId: r.correction_id, boxId: r.box_id, requestedAt: r.requested_at } : null;
}

export interface ReprintMatch {
  boxId: string;
  sscc: string;
  quantity: number;
  productionDate: string;
}

/** Up to 8 printed boxes of this station holding items whose SSCC contains 1 to 18 digits; anything else finds nothing. */
export async function findReprintBoxes(db: StationDb, key: SnapshotKey, deviceId: string, fragment: string): Promise<ReprintMatch[]> {
  if (!/^[0-9]{1,18}$/.test(fragment)) return [];
  const rows = await db.all<{ box_id: string; new_sscc: string; production_date: string; quantity: number }>(
    `SELECT b.box_id, b.new_sscc, b.production_date,
       (SELECT COUNT(*) FROM inventory_repack_items_mirror i
         WHERE i.inventory_id = b.inventory_id AND i.snapshot_id = b.snapshot_id AND i.box_id = b.box_id AND i.removed_at IS NULL) AS quantity
     FROM inventory_repack_boxes_mirror b
     WHERE b.inventory_id = ? AND b.snapshot_id = ? AND b.owner_device_id = ? AND b.state = 'closed' AND b.print_state = 'printed'
       AND b.invalidated_at IS NULL AND instr(b.new_sscc, ?) > 0
       AND EXISTS (SELECT 1 FROM inventory_repack_items_mirror i
         WHERE i.inventory_id = b.inventory_id AND i.snapshot_id = b.snapshot_id AND i.box_id = b.box_id AND i.removed_at IS NULL)
     ORDER BY b.new_sscc LIMIT 8`,
    [key.inventoryId, key.snapshotId, deviceId, fragment],
  );
  return rows.map((r) => ({ boxId: r.box_id, sscc: r.new_sscc, quantity: Number(r.quantity), productionDate: r.production_date }));
}
