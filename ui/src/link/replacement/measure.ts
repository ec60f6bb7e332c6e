// What the station still holds that the server has not taken yet, measured
// in one query so that every count belongs to the same moment. A database
// that lacks one of the tables or columns (an older station) cannot say what
// it holds: then nothing is claimed and every count is "unsupported".
import type { StationDb } from "../../store/station-db";
import type { ActiveTask, Count, PendingChannel } from "./wire";

export interface ReplacementMeasurements {
  pending: Record<PendingChannel, Count>;
  conflicts: Count;
  unknownPrints: Count;
  activeTasks: ActiveTask[];
  installedGrants: { grantId: string }[];
  highestSequence: number;
}

export const MEASUREMENTS_MISSING = "replacement measurements missing";

const n = (sql: string) => `(SELECT COUNT(*) FROM ${sql})`;
const notCompletedJob = "status <> 'completed'";
const openContainer = "disassembled_at IS NULL AND print_verified_at IS NULL AND print_skipped_at IS NULL";
const unknownContainerPrint =
  `${openContainer} AND (print_state IN ('printing', 'sending', 'delivery_unknown')` +
  ` OR (closed_at IS NOT NULL AND print_state IN ('pending', 'printed')))`;

// An evidence pin stays after its receipt so that a repeat answers from it;
// only a pin the server has not answered yet is work still held here.
// Counting every pin would keep a station that ever delivered evidence
// from being reported eligible for good.
const evidenceStillPending =
  "NOT EXISTS (SELECT 1 FROM station_meta AS receipt WHERE receipt.key = 'offline_grant_evidence_receipt:' || substr(pin.key, 28))";

export const MEASUREMENT_SQL = `SELECT
  ${n("outbox")} AS scans,
  ${n("inventory_outbox")} AS inventories,
  ${n("shift_close_outbox")} AS shift_closures,
  ${n("product_label_outbox")} + ${n(`product_label_jobs WHERE ${notCompletedJob}`)} AS product_labels,
  ${n("boxes_mirror WHERE disassembled_at IS NULL AND (acked_at IS NULL OR (closed_at IS NOT NULL AND sscc IS NOT NULL AND confirmed_revision < reconciliation_revision))")}
    + ${n("pallets_mirror WHERE acked_at IS NULL AND disassembled_at IS NULL")}
    + ${n("inventory_repack_boxes_mirror WHERE state = 'open'")} AS boxes,
  ${n("box_exceptions_mirror")} + ${n("box_reconciliation_issues")} + ${n("pallet_exceptions_mirror")}
    + ${n("product_label_receipts WHERE outcome = 'quarantined'")}
    + ${n(`station_meta AS pin WHERE (substr(pin.key, 1, 27) = 'offline_grant_evidence_pin:' AND ${evidenceStillPending})
        OR substr(pin.key, 1, 24) = 'inventory_sync_batch_v1:'`)} AS exceptions,
  ${n("conflicts_mirror")} + ${n("inventory_conflicts_mirror WHERE state <> 'resolved'")}
    + ${n("shift_close_outbox WHERE state = 'conflict'")} + ${n("product_label_jobs WHERE ownership_conflict = 1")} AS conflicts,
  ${n(`product_label_jobs WHERE ${notCompletedJob} AND json_extract(projection_json, '$.attemptState') IN ('sending', 'delivery_unknown')`)}
    + ${n(`boxes_mirror WHERE ${unknownContainerPrint}`)} + ${n(`pallets_mirror WHERE ${unknownContainerPrint}`)}
    + ${n("inventory_repack_boxes_mirror WHERE state <> 'invalidated' AND print_state = 'printing'")} AS unknown_prints,
  (SELECT json_group_array(id) FROM (SELECT id FROM shift_mirror WHERE status = 'active' ORDER BY id)) AS active_shifts,
  (SELECT json_extract(value, '$.inventoryId') FROM station_meta
    WHERE key = 'active_inventory_floor_task_v1' AND json_valid(value)) AS active_inventory,
  (SELECT json_group_array(grant_id) FROM (SELECT grant_id FROM offline_grant_grants ORDER BY grant_id)) AS grants,
  MAX(
    COALESCE((SELECT MAX(seq) FROM sqlite_sequence), 0),
    COALESCE((SELECT MAX(device_sequence) FROM inventory_scan_events_mirror), 0),
    COALESCE((SELECT MAX(next_device_sequence) - 1 FROM inventory_terminal_state), 0),
    COALESCE((SELECT MAX(sequence) FROM product_label_events), 0)
  ) AS highest_sequence`;

interface MeasurementRow {
  scans: number;
  inventories: number;
  shift_closures: number;
  product_labels: number;
  boxes: number;
  exceptions: number;
  conflicts: number;
  unknown_prints: number;
  active_shifts: string;
  active_inventory: string | null;
  grants: string;
  highest_sequence: number;
}

const UNSUPPORTED: ReplacementMeasurements = {
  pending: {
    scans: "unsupported",
    inventories: "unsupported",
    shiftClosures: "unsupported",
    productLabels: "unsupported",
    boxes: "unsupported",
    exceptions: "unsupported",
  },
  conflicts: "unsupported",
  unknownPrints: "unsupported",
  activeTasks: [],
  installedGrants: [],
  highestSequence: 0,
};

const isMissingSchema = (err: unknown) => /no such (table|column)/i.test(err instanceof Error ? err.message : String(err));

const textList = (json: string): string[] => {
  const v = JSON.parse(json) as unknown;
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
};

export async function measureReplacementWork(exec: Pick<StationDb, "all">): Promise<ReplacementMeasurements> {
  let rows: MeasurementRow[];
  try {
    rows = await exec.all<MeasurementRow>(MEASUREMENT_SQL);
  } catch (err) {
    if (isMissingSchema(err)) return structuredClone(UNSUPPORTED);
    throw err;
  }
  const row = rows[0];
  if (!row) throw new Error(MEASUREMENTS_MISSING);
  const activeTasks: ActiveTask[] = textList(row.active_shifts).map((taskId) => ({ taskId, kind: "shift" }));
  if (typeof row.active_inventory === "string" && row.active_inventory !== "") activeTasks.push({ taskId: row.active_inventory, kind: "inventory" });
  return {
    pending: {
      scans: Number(row.scans),
      inventories: Number(row.inventories),
      shiftClosures: Number(row.shift_closures),
      productLabels: Number(row.product_labels),
      boxes: Number(row.boxes),
      exceptions: Number(row.exceptions),
    },
    conflicts: Number(row.conflicts),
    unknownPrints: Number(row.unknown_prints),
    activeTasks,
    installedGrants: textList(row.grants).map((grantId) => ({ grantId })),
    highestSequence: Math.max(0, Number(row.highest_sequence)),
  };
}

/** The journal digest's text: the measurements without white space, members in their fixed order. */
export function measurementText(m: ReplacementMeasurements, withHighestSequence: boolean): string {
  const ordered: Record<string, unknown> = {
    pending: {
      scans: m.pending.scans,
      inventories: m.pending.inventories,
      shiftClosures: m.pending.shiftClosures,
      productLabels: m.pending.productLabels,
      boxes: m.pending.boxes,
      exceptions: m.pending.exceptions,
    },
    conflicts: m.conflicts,
    unknownPrints: m.unknownPrints,
    activeTasks: m.activeTasks.map((t) => ({ taskId: t.taskId, kind: t.kind })),
    installedGrants: m.installedGrants.map((g) => ({ grantId: g.grantId })),
  };
  if (withHighestSequence) ordered.highestSequence = m.highestSequence;
  return JSON.stringify(ordered);
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}
