// The inventory task row, which the grant store's admission and event
// checks read for an inventory's active snapshot. Only the table and its
// later columns are here; the inventory store brings its triggers and the
// rest of its tables.
const addColumn = (column: string) => `ALTER TABLE inventory_task_mirror ADD COLUMN ${column} TEXT`;

export const INVENTORY_TASK_TABLES_SQL: Readonly<Record<number, string>> = {
  45: `CREATE TABLE IF NOT EXISTS inventory_task_mirror (
  inventory_id TEXT PRIMARY KEY,
  inventory_number TEXT NOT NULL,
  active_snapshot_id TEXT,
  active_snapshot_revision INTEGER,
  active_combined_digest TEXT,
  active_code_count INTEGER,
  active_manifest_json TEXT,
  staged_snapshot_id TEXT,
  staged_snapshot_revision INTEGER,
  staged_combined_digest TEXT,
  staged_code_count INTEGER,
  staged_manifest_json TEXT,
  staged_next_cursor TEXT,
  staged_verified_digest TEXT,
  staging_generation INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT
)`,
  62: addColumn("active_snapshot_fixed_at"),
  63: addColumn("active_content_digest"),
  64: addColumn("staged_snapshot_fixed_at"),
  65: addColumn("staged_content_digest"),
  66: addColumn("staged_verified_content_digest"),
  67: addColumn("staged_last_page_digest"),
  68: addColumn("staged_page_json"),
  71: addColumn("staged_reset_snapshot_id"),
  74: addColumn("credential_ownership"),
};
