// Queued inventory events for the delivery tests, written the way the
// engine leaves a committed scan: the task with its active snapshot, the
// station's terminal row, one event row and one outbox row per event.
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, OPERATOR } from "../../../../backoffice/test/inventoryFixtures";
import type { StationDb } from "../../store/station-db";
import type { InventoryEvent } from "./records";

export const FLOOR_POINTER_OWNERSHIP = "e".repeat(64);

const eventUuid = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
const codeHash = (n: number) => `c0de${n.toString(16).padStart(60, "0")}`;

/** `count` item events from sequence `first` on, each claiming its own code. */
export function inventoryFixtureEvents(count: number, first = 1): InventoryEvent[] {
  return Array.from({ length: count }, (_, i) => {
    const n = first + i;
    return {
      eventId: eventUuid(n),
      deviceSequence: n,
      operatorId: OPERATOR,
      scannedAt: `2026-03-01T08:${String(Math.floor(n / 60) % 60).padStart(2, "0")}:${String(n % 60).padStart(2, "0")}.000Z`,
      kind: "item",
      normalizedIdentity: `item:${codeHash(n)}`,
      codeHash: codeHash(n),
      canonicalRaw: `0104601234567893215CODE${n}`,
      activeProductionDate: "2026-02-25",
      localVerdict: "unknown",
    };
  });
}

/** The task and terminal rows of the check inventory (once), then the events queued. */
export async function queueEvents(db: StationDb, events: InventoryEvent[]): Promise<void> {
  await db.run(
    `INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id, active_snapshot_revision, credential_ownership)
     VALUES (?, 'INV-A-1', ?, 1, ?) ON CONFLICT DO NOTHING`,
    [CHECK, CHECK_SNAPSHOT, FLOOR_POINTER_OWNERSHIP],
  );
  await db.run(
    `INSERT INTO inventory_terminal_state (inventory_id, snapshot_id, device_id, operator_id, active_production_date, updated_at)
     VALUES (?, ?, ?, ?, '2026-02-25', '2026-03-01T08:00:00.000Z') ON CONFLICT DO NOTHING`,
    [CHECK, CHECK_SNAPSHOT, DEVICE_A, OPERATOR],
  );
  for (const e of events) {
    await db.run(
      `INSERT INTO inventory_scan_events_mirror (
        inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind, normalized_identity,
        code_hash, raw_payload, active_production_date, local_verdict, commit_state, legacy_audit_version
      ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'committed', 1)`,
      [CHECK, CHECK_SNAPSHOT, e.eventId, DEVICE_A, e.deviceSequence, e.operatorId, e.scannedAt, e.kind, e.normalizedIdentity, e.codeHash, e.canonicalRaw, e.activeProductionDate, e.localVerdict],
    );
    await db.run(
      `INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?)`,
      [CHECK, CHECK_SNAPSHOT, e.eventId, e.deviceSequence, JSON.stringify(e), e.scannedAt],
    );
  }
}
