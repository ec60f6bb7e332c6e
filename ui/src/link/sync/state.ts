// The record the station shell shows about delivery: how much waits, when a
// batch last went through, and whether delivery is stuck.
import type { StationDb } from "../../store/station-db";
import { countConflicts } from "./conflicts";
import { countPendingLabelEvents } from "./labelBatch";
import { syncSerialsLeft } from "./pending";
import type { ShiftProgressSnapshot } from "./shiftProgress";

export const SYNC_STUCK_AGE_MS = 900_000;

export interface SyncState {
  pending: number;
  lastSuccessAt: number | null;
  stuck: boolean;
  /** The number of kept conflicts. */
  conflicts: number;
  serialsLeft: number;
  /** The cached progress of the watched shift. */
  shiftProgress: ShiftProgressSnapshot | null;
}

export const INITIAL_SYNC_STATE: SyncState = Object.freeze({
  pending: 0,
  lastSuccessAt: null,
  stuck: false,
  conflicts: 0,
  serialsLeft: 0,
  shiftProgress: null,
}) as SyncState;

const UNACKED_BOXES = "FROM boxes_mirror WHERE closed_at IS NOT NULL AND acked_at IS NULL";
const UNACKED_PALLETS = "FROM pallets_mirror WHERE closed_at IS NOT NULL AND sscc IS NOT NULL AND acked_at IS NULL";
const PENDING_CLOSURES = "FROM shift_close_outbox WHERE state = 'pending'";

const READ_PENDING = `SELECT
  (SELECT COUNT(*) FROM outbox) + (SELECT COUNT(*) FROM box_exceptions_mirror) + (SELECT COUNT(*) FROM pallet_exceptions_mirror)
    + (SELECT COUNT(*) ${PENDING_CLOSURES}) + (SELECT COUNT(*) ${UNACKED_BOXES}) + (SELECT COUNT(*) ${UNACKED_PALLETS}) AS pending,
  (SELECT scanned_at FROM outbox ORDER BY id LIMIT 1) AS scan_at,
  (SELECT at FROM box_exceptions_mirror ORDER BY id LIMIT 1) AS exception_at,
  (SELECT occurred_at FROM pallet_exceptions_mirror ORDER BY id LIMIT 1) AS pallet_exception_at,
  (SELECT MIN(closed_at) ${PENDING_CLOSURES}) AS closure_at,
  (SELECT MIN(closed_at) ${UNACKED_BOXES}) AS box_at,
  (SELECT MIN(closed_at) ${UNACKED_PALLETS}) AS pallet_at`;

export interface SyncProgress {
  now: number;
  /** When the last batch went through since the engine started, or null. */
  lastSuccessAt: number | null;
  /** Set by failures that no retry can mend by itself. */
  stuckMarker: boolean;
  /** The shift progress cache's snapshot of the watched shift. */
  shiftProgress?: ShiftProgressSnapshot | null;
  /** The credential's ownership digest: its label events count as pending. */
  ownership?: string;
}

export async function readSyncState(db: Pick<StationDb, "run" | "all">, progress: SyncProgress): Promise<SyncState> {
  const row = (await db.all<Record<string, unknown>>(READ_PENDING))[0] ?? {};
  const labels = progress.ownership !== undefined ? await countPendingLabelEvents(db, progress.ownership) : { count: 0, oldest: null };
  const pending = (Number(row.pending ?? 0) || 0) + labels.count;
  const times = [...["scan_at", "exception_at", "pallet_exception_at", "closure_at", "box_at", "pallet_at"].map((k) => row[k]), labels.oldest]
    .filter((v): v is string => typeof v === "string");
  // The smallest as text: the stored times are ISO texts of one form.
  const oldest = times.length > 0 ? times.reduce((a, b) => (b < a ? b : a)) : null;
  const oldestAt = oldest === null ? NaN : Date.parse(oldest);
  const old = pending > 0 && Number.isFinite(oldestAt) && progress.now - oldestAt >= SYNC_STUCK_AGE_MS;
  const noRecentSuccess = progress.lastSuccessAt === null || progress.now - progress.lastSuccessAt >= SYNC_STUCK_AGE_MS;
  return {
    pending,
    lastSuccessAt: progress.lastSuccessAt,
    stuck: (old && noRecentSuccess) || progress.stuckMarker,
    conflicts: await countConflicts(db),
    serialsLeft: await syncSerialsLeft(db),
    shiftProgress: progress.shiftProgress ?? null,
  };
}
