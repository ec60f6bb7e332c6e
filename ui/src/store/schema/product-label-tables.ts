// The product-label occurrence table, which the core processed-codes view
// reads. Only the table and its later column are here; the product-label
// store brings its triggers and the rest of its tables.
export const PRODUCT_LABEL_TABLES_SQL: Readonly<Record<number, string>> = {
  209: `CREATE TABLE IF NOT EXISTS validation_occurrences (
  shift_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  scanned_at TEXT,
  credential_ownership TEXT,
  terminal_id TEXT NOT NULL,
  operator_id TEXT,
  source_shift_id TEXT,
  canonical_raw TEXT NOT NULL,
  outcome TEXT NOT NULL DEFAULT 'pending' CHECK (outcome IN ('pending', 'first_accepted', 'reprocessed', 'conflict')),
  receipt_outcome TEXT CHECK (receipt_outcome IS NULL OR receipt_outcome IN ('first_accepted', 'reprocessed', 'conflict')),
  PRIMARY KEY (shift_id, code_hash)
)`,
  231: `ALTER TABLE validation_occurrences ADD COLUMN ownership_released INTEGER NOT NULL DEFAULT 0 CHECK (ownership_released IN (0, 1))`,
};
