// What the database holds of local work, for the first recovery row and the
// census. The stores that own these tables land at different times, so only
// the tables and columns the database has are read: each store counts from
// the day its table exists. Table and column names below are fixed texts of
// this module; every value goes as a bound parameter.
import type { SqlValue } from "../../store/station-db";
import type { RecoveryDb } from "./recoveryRow";

export type SchemaColumns = ReadonlyMap<string, ReadonlySet<string>>;

export interface SqlPart {
  sql: string;
  values: SqlValue[];
}

export async function readSchemaColumns(db: RecoveryDb, tables: readonly string[]): Promise<SchemaColumns> {
  const marks = tables.map(() => "?").join(", ");
  const rows = await db.all<{ tbl: string; col: string }>(
    `SELECT m.name AS tbl, p.name AS col FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS p
     WHERE m.type = 'table' AND m.name IN (${marks})`,
    [...tables],
  );
  const map = new Map<string, Set<string>>();
  for (const row of rows) {
    const cols = map.get(row.tbl) ?? new Set<string>();
    cols.add(row.col);
    map.set(row.tbl, cols);
  }
  return map;
}

export const hasColumns = (schema: SchemaColumns, table: string, ...columns: string[]): boolean => {
  const cols = schema.get(table);
  return cols !== undefined && columns.every((c) => cols.has(c));
};

// Tables whose every row is local work that would be lost with the owner.
const WORK_TABLES = [
  "outbox",
  "inventory_outbox",
  "product_label_jobs",
  "boxes_mirror",
  "codes_mirror",
  "validation_occurrences",
  "shift_close_outbox",
  "box_exceptions_mirror",
  "inventory_task_mirror",
  "scan_events_mirror",
  "sscc_pool",
  "conflicts_mirror",
  "inventory_scan_events_mirror",
  "inventory_repack_journal",
  "inventory_repack_print_journal",
  "inventory_repack_boxes_mirror",
  "inventory_conflicts_mirror",
] as const;

const PENDING_META = `(SELECT COUNT(*) FROM station_meta
  WHERE substr(key, 1, 13) = 'sync_pending_' OR substr(key, 1, 24) = 'inventory_sync_batch_v1:'
     OR key = 'active_inventory_floor_task_v1')`;

// Records that name another credential or device than the enrolment's.
type ForeignCheck = { table: string; columns: string[]; where: (digest: string, device: string) => SqlPart };

const otherOwnership = (table: string, nullIsOther: boolean): ForeignCheck => ({
  table,
  columns: ["credential_ownership"],
  where: (digest) => ({
    sql: nullIsOther ? "credential_ownership IS NOT ?" : "credential_ownership IS NOT NULL AND credential_ownership <> ?",
    values: [digest],
  }),
});
const otherTerminal = (table: string): ForeignCheck => ({
  table,
  columns: ["terminal_id"],
  where: (_, device) => ({ sql: "terminal_id IS NOT NULL AND terminal_id <> ?", values: [device] }),
});
const otherDevice = (table: string): ForeignCheck => ({
  table,
  columns: ["device_id"],
  where: (_, device) => ({ sql: "device_id IS NOT ?", values: [device] }),
});

const FOREIGN_CHECKS: readonly ForeignCheck[] = [
  {
    table: "product_label_accept_commands",
    columns: ["credential_ownership", "acceptance_json"],
    where: (digest, device) => ({
      sql: "credential_ownership IS NOT ? OR NOT json_valid(acceptance_json) OR json_extract(acceptance_json, '$.deviceId') IS NOT ?",
      values: [digest, device],
    }),
  },
  otherOwnership("validation_occurrences", true),
  otherOwnership("inventory_task_mirror", false),
  otherTerminal("outbox"),
  otherTerminal("scan_events_mirror"),
  otherTerminal("boxes_mirror"),
  otherTerminal("box_exceptions_mirror"),
  otherDevice("shift_close_outbox"),
  otherDevice("inventory_terminal_state"),
  otherDevice("inventory_scan_events_mirror"),
  otherDevice("inventory_repack_journal"),
  otherDevice("inventory_repack_print_journal"),
];

// A pending batch or floor pointer that cannot be read is not provably ours.
const FOREIGN_META = `EXISTS (SELECT 1 FROM station_meta WHERE
  (key = 'sync_pending_product_label_batch'
    AND (NOT json_valid(value) OR json_extract(value, '$.pin.credentialOwnership') IS NOT ?))
  OR (key = 'active_inventory_floor_task_v1'
    AND (NOT json_valid(value) OR json_extract(value, '$.credentialOwnership') IS NOT ?)))`;

const CHECKED_TABLES = [...new Set<string>(["station_meta", ...WORK_TABLES, ...FOREIGN_CHECKS.map((c) => c.table)])];

/** The number of local work rows and pending keys. */
export async function countLocalWork(db: RecoveryDb): Promise<number> {
  const schema = await readSchemaColumns(db, CHECKED_TABLES);
  const parts = WORK_TABLES.filter((t) => schema.has(t)).map((t) => `(SELECT COUNT(*) FROM ${t})`);
  if (schema.has("station_meta")) parts.push(PENDING_META);
  if (parts.length === 0) return 0;
  const rows = await db.all<{ total: number }>(`SELECT ${parts.join(" + ")} AS total`);
  return Number(rows[0]?.total ?? 0);
}

/** Whether any record names another credential or device than `digest` and `device`. */
export async function hasForeignRecords(db: RecoveryDb, digest: string, device: string): Promise<boolean> {
  const schema = await readSchemaColumns(db, CHECKED_TABLES);
  const parts: SqlPart[] = FOREIGN_CHECKS.filter((c) => hasColumns(schema, c.table, ...c.columns)).map((c) => {
    const where = c.where(digest, device);
    return { sql: `EXISTS (SELECT 1 FROM ${c.table} WHERE ${where.sql})`, values: where.values };
  });
  if (schema.has("station_meta")) parts.push({ sql: FOREIGN_META, values: [digest, digest] });
  if (parts.length === 0) return false;
  const rows = await db.all<{ found: number }>(
    `SELECT ${parts.map((p) => p.sql).join(" OR ")} AS found`,
    parts.flatMap((p) => p.values),
  );
  return Number(rows[0]?.found ?? 0) === 1;
}
