// Small builders for the inventory store's tests: a joined station's task
// and terminal rows, repack journal rows, print attempts and results, and
// the floor-task pointer, written through the real schema.
import type { SqlValue, StationDb } from "./station-db";

export const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
export const hash = (n: number) => n.toString(16).padStart(64, "0");

export const INVENTORY = uuid(1);
export const SNAPSHOT = uuid(2);
export const DEVICE = uuid(3);
export const OTHER_DEVICE = uuid(4);
export const OPERATOR = uuid(5);
export const OWNERSHIP = "c".repeat(64);
export const AT = "2026-03-02T10:00:00Z";
export const DAY = "2026-03-01";

export const INVENTORY_TABLES = [
  "inventory_task_mirror",
  "inventory_snapshot_codes_mirror",
  "inventory_terminal_state",
  "inventory_code_results_mirror",
  "inventory_scan_events_mirror",
  "inventory_outbox",
  "inventory_repack_boxes_mirror",
  "inventory_repack_items_mirror",
  "inventory_conflicts_mirror",
  "inventory_event_claim_outcomes_mirror",
  "inventory_sync_ack_receipts",
  "inventory_sync_ack_receipts_v3",
  "inventory_progress_receipts_v2",
  "inventory_repack_journal",
  "inventory_repack_print_attempts",
  "inventory_repack_print_journal",
  "inventory_remote_reprint_requests",
  "printer_destinations",
  "station_meta",
];

export async function clearInventory(db: StationDb): Promise<void> {
  for (const table of INVENTORY_TABLES) await db.run(`DELETE FROM ${table}`);
}

export const count = async (db: StationDb, table: string, where = "1", values: SqlValue[] = []) =>
  (await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table} WHERE ${where}`, values))[0]!.n;

export const one = async <T>(db: StationDb, sql: string, values: SqlValue[] = []) => (await db.all<T>(sql, values))[0];

export const POINTER = JSON.stringify({ inventoryId: INVENTORY, snapshotId: SNAPSHOT, credentialOwnership: OWNERSHIP, activationId: "act-1" });

// The task with this snapshot active, the station's terminal row and its
// floor-task pointer.
export async function joinInventory(db: StationDb, device = DEVICE): Promise<void> {
  await db.run(
    `INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id, active_snapshot_revision, credential_ownership)
     VALUES (?, 'INV-1', ?, 1, ?) ON CONFLICT DO NOTHING`,
    [INVENTORY, SNAPSHOT, OWNERSHIP],
  );
  await db.run(
    `INSERT INTO inventory_terminal_state (inventory_id, snapshot_id, device_id, operator_id, active_production_date, updated_at)
     VALUES (?, ?, ?, ?, ?, ?)`,
    [INVENTORY, SNAPSHOT, device, OPERATOR, DAY, AT],
  );
  await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [POINTER]);
}

export interface JournalRow {
  eventId: string;
  sequence: number;
  action: string;
  boxId: string;
  device?: string;
  kind?: string;
  verdict?: string;
  codeHash?: string | null;
  itemId?: string | null;
  oldSscc?: string | null;
  newSscc?: string | null;
  capacity?: number | null;
  productionDate?: string | null;
  position?: number | null;
  closeBox?: 0 | 1;
  at?: string;
}

const KIND_OF_ACTION: Record<string, string> = { "open-box": "old_box", "add-item": "item" };

export async function journal(db: StationDb, row: JournalRow): Promise<void> {
  const kind = row.kind ?? KIND_OF_ACTION[row.action] ?? "repack_action";
  const identity = kind === "item" ? `item:${row.codeHash}` : kind === "old_box" ? `old_box:${row.oldSscc}` : `repack_action:${row.action}:${row.boxId}`;
  const verdict = row.verdict ?? (kind === "item" ? "expected" : kind === "old_box" ? "unknown" : "repack-action");
  const payload = JSON.stringify({ eventId: row.eventId, deviceSequence: row.sequence, kind, normalizedIdentity: identity, repack: { action: row.action, boxId: row.boxId } });
  await db.run(
    `INSERT INTO inventory_repack_journal (
      inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, occurred_at, event_kind, normalized_identity,
      code_hash, canonical_raw, active_production_date, local_verdict, action, box_id, item_id, old_sscc, new_sscc, capacity,
      production_date, position, close_box, source_parent_mismatch, payload_json
    ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)`,
    [
      INVENTORY, SNAPSHOT, row.eventId, row.device ?? DEVICE, row.sequence, OPERATOR, row.at ?? AT, kind, identity,
      row.codeHash ?? null, kind === "old_box" ? (row.oldSscc ?? null) : null, DAY, verdict, row.action, row.boxId, row.itemId ?? null,
      row.oldSscc ?? null, row.newSscc ?? null, row.capacity ?? null, row.productionDate ?? null, row.position ?? null, row.closeBox ?? 0, payload,
    ],
  );
}

export const SSCC_OLD = "046000000000000017";
export const SSCC_NEW = "046000000000000024";

// An open box of `device` holding the given expected codes, each claimed by
// its own add-item event; sequences start at `sequence`.
export async function boxWithItems(db: StationDb, box: string, codes: string[], sequence: number, device = DEVICE): Promise<string[]> {
  await journal(db, { eventId: uuid(1000 + sequence), sequence, action: "open-box", boxId: box, device, oldSscc: SSCC_OLD, newSscc: SSCC_NEW, capacity: 10, productionDate: DAY });
  const events: string[] = [];
  for (const [i, code] of codes.entries()) {
    const eventId = uuid(1000 + sequence + i + 1);
    await journal(db, { eventId, sequence: sequence + i + 1, action: "add-item", boxId: box, device, codeHash: code, itemId: uuid(5000 + sequence + i), position: i + 1 });
    events.push(eventId);
  }
  return events;
}

export async function closeBox(db: StationDb, box: string, sequence: number, device = DEVICE): Promise<void> {
  await journal(db, { eventId: uuid(1000 + sequence), sequence, action: "close-incomplete", boxId: box, device });
}

export async function startPrint(db: StationDb, box: string, attempt: string, number: number, kind = "initial"): Promise<void> {
  await db.run(
    `INSERT INTO inventory_repack_print_attempts (inventory_id, snapshot_id, attempt_id, box_id, kind, attempt_number, state, attempted_at)
     VALUES (?, ?, ?, ?, ?, ?, 'printing', ?)`,
    [INVENTORY, SNAPSHOT, attempt, box, kind, number, AT],
  );
}

export async function finishPrint(db: StationDb, box: string, attempt: string, number: number, sequence: number, result = "printed", kind = "initial"): Promise<void> {
  const eventId = uuid(1000 + sequence);
  const action = kind === "initial" ? "print-outcome" : "reprint-outcome";
  const payload = JSON.stringify({
    eventId, deviceSequence: sequence, scannedAt: AT, kind: "repack_action",
    normalizedIdentity: `repack_action:${action}:${box}:${number}`, activeProductionDate: DAY,
  });
  await db.run(
    `INSERT INTO inventory_repack_print_journal (
      inventory_id, snapshot_id, attempt_id, box_id, device_id, event_id, device_sequence, operator_id, kind, attempt_number,
      result, error_code, attempted_at, completed_at, payload_json
    ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [INVENTORY, SNAPSHOT, attempt, box, DEVICE, eventId, sequence, OPERATOR, kind, number, result, result === "failed" ? "transport_failed" : null, AT, AT, payload],
  );
}
