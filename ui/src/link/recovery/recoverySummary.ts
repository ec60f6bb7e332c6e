// The census of local work shown while a credential is recovered: what still
// waits for delivery, read in one query once the floor work has come to rest.
import { floorWorkBarrierMs, waitForFloorWorkIdle, type FloorWork } from "../credentialGeneration";
import { hasColumns, readSchemaColumns, type SchemaColumns } from "./localWork";
import { RECOVERY_SUMMARY_UNAVAILABLE, type RecoveryDb } from "./recoveryRow";

export interface RecoverySummary {
  scans: number;
  inventoryScans: number;
  productLabels: number;
  boxes: number;
  exceptions: number;
  closes: number;
  conflicts: number;
  quarantinedLabels: number;
  unknownPrints: number;
  total: number;
}

type Count = { table: string; columns: string[]; where?: (schema: SchemaColumns) => string };

const rows = (table: string): Count => ({ table, columns: [] });

// A closed box still waits while the server has not acknowledged it, or,
// acknowledged and in use, while its reconciliation is not confirmed.
const waitingBox: Count = {
  table: "boxes_mirror",
  columns: ["closed_at", "acked_at"],
  where: (schema) =>
    hasColumns(schema, "boxes_mirror", "disassembled_at", "sscc", "confirmed_revision", "reconciliation_revision")
      ? "closed_at IS NOT NULL AND (acked_at IS NULL OR (disassembled_at IS NULL AND sscc IS NOT NULL AND confirmed_revision < reconciliation_revision))"
      : "closed_at IS NOT NULL AND acked_at IS NULL",
};

const COUNTS: Record<Exclude<keyof RecoverySummary, "total">, Count[]> = {
  scans: [rows("outbox")],
  inventoryScans: [rows("inventory_outbox")],
  productLabels: [rows("product_label_outbox")],
  boxes: [waitingBox],
  exceptions: [rows("box_exceptions_mirror"), rows("box_reconciliation_issues")],
  closes: [
    rows("shift_close_outbox"),
    { table: "offline_grant_inventory_leave_intents", columns: ["left_at"], where: () => "left_at IS NULL" },
  ],
  conflicts: [rows("conflicts_mirror"), rows("inventory_conflicts_mirror")],
  quarantinedLabels: [{ table: "product_label_receipts", columns: ["outcome"], where: () => "outcome = 'quarantined'" }],
  unknownPrints: [
    {
      table: "product_label_jobs",
      columns: ["projection_json"],
      where: () =>
        "json_valid(projection_json) AND json_extract(projection_json, '$.attemptState') IN ('sending', 'delivery_unknown')",
    },
    { table: "inventory_repack_print_attempts", columns: ["state"], where: () => "state = 'printing'" },
  ],
};

const TABLES = [...new Set(Object.values(COUNTS).flatMap((list) => list.map((c) => c.table)))];
const MEMBERS = Object.keys(COUNTS) as Array<keyof typeof COUNTS>;
const TOTAL: ReadonlyArray<keyof typeof COUNTS> = ["scans", "inventoryScans", "productLabels", "boxes", "exceptions", "closes"];

function countSql(schema: SchemaColumns, list: readonly Count[]): string {
  const parts = list
    .filter((c) => hasColumns(schema, c.table, ...c.columns))
    .map((c) => `(SELECT COUNT(*) FROM ${c.table}${c.where ? ` WHERE ${c.where(schema)}` : ""})`);
  return parts.length > 0 ? parts.join(" + ") : "0";
}

const count = (value: unknown): number => {
  const n = Number(value);
  if (!Number.isSafeInteger(n) || n < 0) throw new Error(RECOVERY_SUMMARY_UNAVAILABLE);
  return n;
};

export async function readRecoverySummary(
  db: RecoveryDb,
  works: readonly FloorWork[] = [],
  timeoutMs: number = floorWorkBarrierMs,
): Promise<RecoverySummary> {
  await waitForFloorWorkIdle(works, timeoutMs);
  const schema = await readSchemaColumns(db, TABLES);
  const select = MEMBERS.map((m) => `${countSql(schema, COUNTS[m])} AS ${m}`).join(", ");
  const result = (await db.all<Record<string, unknown>>(`SELECT ${select}`))[0];
  if (!result) throw new Error(RECOVERY_SUMMARY_UNAVAILABLE);
  const summary = Object.fromEntries(MEMBERS.map((m) => [m, count(result[m])])) as Omit<RecoverySummary, "total">;
  return { ...summary, total: TOTAL.reduce((sum, m) => sum + summary[m], 0) };
}
