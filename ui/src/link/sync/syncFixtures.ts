// Shared pieces of the sync engine tests: a test server world with one
// device, scans written through the scan journal, and box and pallet rows
// put straight into their tables.
import type { SeedData } from "../../../../backoffice/src/index";
import { codeRecord, GTIN_A, km, scanEvent } from "../../floor/journal/journalFixtures";
import { writeScanRecords } from "../../floor/journal/scanWrite";
import type { StationDb } from "../../store/station-db";

export const KEY = "sync-device-key";
export const DEVICE = "sync-device";
export const OTHER_KEY = "other-device-key";
export const MACHINE = "machine-1";
export const BASE_TIME = Date.parse("2026-03-01T08:00:00.000Z");

export const syncSeed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  devices: [
    { id: DEVICE, tenantId: "t-1", name: "Station", lineId: null, apiKey: KEY },
    { id: "other-device", tenantId: "t-1", name: "Other station", lineId: null, apiKey: OTHER_KEY },
  ],
});

export const SYNC_TABLES = [
  "outbox",
  "codes_mirror",
  "scan_events_mirror",
  "boxes_mirror",
  "box_exceptions_mirror",
  "pallets_mirror",
  "pallet_exceptions_mirror",
  "shift_close_outbox",
  "shift_mirror",
  "conflicts_mirror",
  "sscc_pool",
  "station_meta",
] as const;

export async function wipeSync(db: Pick<StationDb, "run">): Promise<void> {
  await db.run(SYNC_TABLES.map((t) => `DELETE FROM ${t}`).join("; "));
}

export const at = (seconds: number) => new Date(BASE_TIME + seconds * 1000).toISOString();
export const rawOf = (n: number) => km(GTIN_A, `S${String(n).padStart(6, "0")}`);

/** Scans numbered `from` to `from + count - 1`, each one second after the last, written as the floor writes them (into `boxId` when given). */
export async function addScans(db: StationDb, from: number, count: number, boxId: string | null = null): Promise<void> {
  for (let n = from; n < from + count; n++) {
    const serial = `S${String(n).padStart(6, "0")}`;
    const codeHash = n.toString(16).padStart(64, "0");
    await writeScanRecords(
      db,
      scanEvent({ raw: rawOf(n), scannedAt: at(n) }),
      codeRecord({ codeHash, serial, scannedAt: at(n), boxId }),
    );
  }
}

export async function addClosedBox(db: Pick<StationDb, "run">, boxId: string, closedAt: string, palletId: string | null = null): Promise<void> {
  await db.run(
    `INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, sscc, opened_at, closed_at, closed_by, pallet_id, print_state)
VALUES (?, 'shift-1', 'term-1', ?, ?, ?, 'op-1', ?, 'printed')`,
    [boxId, `00${boxId.padStart(16, "0")}`.slice(0, 18), closedAt, closedAt, palletId],
  );
}

export async function addClosedPallet(db: Pick<StationDb, "run">, palletId: string, closedAt: string): Promise<void> {
  await db.run(
    `INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, sscc, opened_at, closed_at, closed_by, print_state)
VALUES (?, 'shift-1', 'term-1', ?, ?, ?, 'op-1', 'printed')`,
    [palletId, `01${palletId.padStart(16, "0")}`.slice(0, 18), closedAt, closedAt],
  );
}

export async function addBoxException(db: Pick<StationDb, "run">, boxId: string, occurredAt: string): Promise<void> {
  await db.run(
    `INSERT INTO box_exceptions_mirror (kind, box_id, shift_id, terminal_id, operator_id, reason, at)
VALUES ('reprint', ?, 'shift-1', 'term-1', 'op-1', 'label damaged', ?)`,
    [boxId, occurredAt],
  );
}

/** An open box of 'shift-1', as the work screen opens one. */
export async function addOpenBox(db: Pick<StationDb, "run">, boxId: string, openedAt: string, palletId: string | null = null): Promise<void> {
  await db.run(
    `INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, opened_at, pallet_id, print_state) VALUES (?, 'shift-1', 'term-1', ?, ?, 'pending')`,
    [boxId, openedAt, palletId],
  );
}

/** Closes an open box as the box close stamps it. */
export async function closeOpenBox(db: Pick<StationDb, "run">, boxId: string, closedAt: string): Promise<void> {
  await db.run(
    `UPDATE boxes_mirror SET sscc = ?, closed_at = ?, closed_by = 'op-1', print_state = 'printed' WHERE box_id = ? AND closed_at IS NULL`,
    [`00${boxId.padStart(16, "0")}`.slice(0, 18), closedAt, boxId],
  );
}
