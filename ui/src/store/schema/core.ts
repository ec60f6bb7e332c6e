// The core tables of the local database: settings, the two roster slots,
// the server mirrors, product images and the production tables of the floor,
// with their indexes, the processed-codes view and the triggers that keep
// local effects in step. Keyed by position in the global statement order.
//
// The tables are created in their first form; columns that came later are
// added by their own ALTER statements, which fail harmlessly with "duplicate
// column name" once applied. A few columns are also part of the first form
// (so a new database needs no ALTER for them); their ALTER exists for
// databases made before.
//
// Written for SQLite 3.40: no function or syntax of a later release.

const addColumn = (table: string, column: string) => `ALTER TABLE ${table} ADD COLUMN ${column}`;

const operatorsTable = (name: string) => `CREATE TABLE IF NOT EXISTS ${name} (
  operator_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  login TEXT,
  role TEXT NOT NULL,
  pin_hash TEXT NOT NULL,
  badge_hash TEXT,
  active INTEGER NOT NULL DEFAULT 1
)`;

// The codes that count as processed per shift: accepted codes without a
// product-label occurrence, and occurrences that hold their code.
const processedCodesView = (ownershipCondition: string) => `CREATE VIEW IF NOT EXISTS station_processed_codes AS
SELECT c.shift_id AS shift_id, c.code_hash AS code_hash, c.scanned_at AS scanned_at
FROM codes_mirror c
WHERE NOT EXISTS (
  SELECT 1 FROM validation_occurrences v WHERE v.shift_id = c.shift_id AND v.code_hash = c.code_hash
)
UNION ALL
SELECT v.shift_id, v.code_hash, v.scanned_at
FROM validation_occurrences v
WHERE ${ownershipCondition}v.outcome <> 'conflict'
  AND (
    v.source_shift_id IS NOT NULL
    OR v.outcome = 'reprocessed'
    OR v.receipt_outcome = 'reprocessed'
    OR EXISTS (
      SELECT 1 FROM codes_mirror c
      WHERE c.shift_id = v.shift_id AND c.code_hash = v.code_hash AND c.scanned_at = v.scanned_at
    )
  )`;

const destinationRetention = (table: string, purpose: string) => `CREATE TRIGGER IF NOT EXISTS ${purpose}_destination_retention
AFTER DELETE ON ${table}
BEGIN
  DELETE FROM printer_destinations
  WHERE scope = json_array(OLD.shift_id, OLD.terminal_id) AND purpose = '${purpose}' AND job_id = OLD.sscc;
END`;

export const CORE_SQL: Readonly<Record<number, string>> = {
  0: `CREATE TABLE IF NOT EXISTS station_meta (
  key TEXT PRIMARY KEY,
  value TEXT
)`,
  1: operatorsTable("operators_mirror"),
  2: operatorsTable("operators_mirror_b"),
  3: `CREATE TABLE IF NOT EXISTS shift_mirror (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  mode TEXT NOT NULL,
  product_id TEXT NOT NULL,
  product_name TEXT,
  line_id TEXT,
  line_name TEXT,
  counterparty_id TEXT,
  counterparty_name TEXT,
  counterparty_gln TEXT,
  label_template_id TEXT,
  label_template_name TEXT,
  label_template_spec TEXT,
  planned_qty INTEGER,
  planned_date TEXT,
  box_capacity INTEGER,
  pallet_capacity INTEGER,
  pallets_enabled INTEGER NOT NULL DEFAULT 0,
  opened_at TEXT
)`,
  4: `CREATE TABLE IF NOT EXISTS product_mirror (
  id TEXT PRIMARY KEY,
  gtin14 TEXT NOT NULL,
  name TEXT NOT NULL,
  product_group TEXT,
  box_capacity INTEGER,
  pallet_capacity INTEGER,
  status TEXT NOT NULL,
  default_counterparty_id TEXT,
  default_label_template_id TEXT,
  image_checksum TEXT,
  image_content_type TEXT,
  image_byte_size INTEGER,
  image_width INTEGER,
  image_height INTEGER
)`,
  5: `CREATE TABLE IF NOT EXISTS station_product_images (
  checksum TEXT PRIMARY KEY,
  content_type TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  bytes_base64 TEXT NOT NULL
)`,
  6: `CREATE TABLE IF NOT EXISTS codes_mirror (
  code_hash TEXT PRIMARY KEY,
  shift_id TEXT NOT NULL,
  gtin14 TEXT NOT NULL,
  serial TEXT NOT NULL,
  scanned_at TEXT NOT NULL
)`,
  7: `CREATE TABLE IF NOT EXISTS scan_events_mirror (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  shift_id TEXT NOT NULL,
  terminal_id TEXT,
  raw TEXT NOT NULL,
  verdict TEXT NOT NULL,
  scanned_at TEXT NOT NULL
)`,
  8: `CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  shift_id TEXT NOT NULL,
  terminal_id TEXT,
  raw TEXT NOT NULL,
  verdict TEXT NOT NULL,
  scanned_at TEXT NOT NULL,
  code_hash TEXT,
  gtin14 TEXT,
  serial TEXT
)`,
  9: `CREATE TABLE IF NOT EXISTS conflicts_mirror (
  code_hash TEXT PRIMARY KEY,
  winning_terminal_id TEXT,
  winning_scanned_at TEXT NOT NULL,
  detected_at TEXT NOT NULL
)`,
  10: `CREATE TABLE IF NOT EXISTS sscc_pool (
  issuer_prefix TEXT NOT NULL,
  extension_digit INTEGER NOT NULL,
  from_serial INTEGER NOT NULL,
  to_serial INTEGER NOT NULL,
  next_serial INTEGER NOT NULL,
  PRIMARY KEY (issuer_prefix, extension_digit, from_serial)
)`,
  11: `CREATE TABLE IF NOT EXISTS boxes_mirror (
  box_id TEXT PRIMARY KEY,
  shift_id TEXT NOT NULL,
  sscc TEXT,
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  closed_by TEXT,
  acked_at TEXT,
  print_verified_at TEXT,
  print_skipped_at TEXT
)`,
  12: addColumn("operators_mirror", "login TEXT"),
  13: addColumn("codes_mirror", "box_id TEXT"),
  14: addColumn("outbox", "box_id TEXT"),
  15: addColumn("outbox", "operator_id TEXT"),
  16: addColumn("scan_events_mirror", "operator_id TEXT"),
  17: addColumn("boxes_mirror", "terminal_id TEXT"),
  18: addColumn("shift_mirror", "issuer_prefix TEXT"),
  19: addColumn("shift_mirror", "box_label_template_spec TEXT"),
  20: addColumn("product_mirror", "image_checksum TEXT"),
  21: addColumn("product_mirror", "image_content_type TEXT"),
  22: addColumn("product_mirror", "image_byte_size INTEGER"),
  23: addColumn("product_mirror", "image_width INTEGER"),
  24: addColumn("product_mirror", "image_height INTEGER"),
  25: addColumn("product_mirror", "image_pointer_checksum TEXT"),
  26: addColumn("shift_mirror", "station_close_policy TEXT"),
  27: addColumn("shift_mirror", "station_close_owner_device_id TEXT"),
  28: addColumn("shift_mirror", "number TEXT"),
  29: `CREATE TABLE IF NOT EXISTS shift_close_outbox (
  event_id TEXT PRIMARY KEY,
  shift_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  operator_id TEXT,
  product_id TEXT NOT NULL,
  product_name TEXT NOT NULL,
  planned_qty_snapshot INTEGER,
  actual_qty INTEGER NOT NULL,
  closed_box_count INTEGER NOT NULL,
  reason_code TEXT,
  closed_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  conflict_code TEXT,
  last_checked_at TEXT
)`,
  // Before closures were unique per shift a database could hold several;
  // the oldest one stays.
  30: `DELETE FROM shift_close_outbox
WHERE rowid NOT IN (SELECT MIN(rowid) FROM shift_close_outbox GROUP BY shift_id)`,
  31: `CREATE UNIQUE INDEX IF NOT EXISTS shift_close_outbox_shift_id_uq ON shift_close_outbox (shift_id)`,
  32: addColumn("boxes_mirror", "disassembled_at TEXT"),
  33: `CREATE TABLE IF NOT EXISTS box_exceptions_mirror (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  box_id TEXT NOT NULL,
  code_hash TEXT,
  target_scanned_at TEXT,
  shift_id TEXT NOT NULL,
  terminal_id TEXT,
  operator_id TEXT,
  reason TEXT,
  at TEXT NOT NULL,
  CHECK (
    (kind = 'undo' AND code_hash IS NOT NULL AND target_scanned_at IS NOT NULL AND reason IS NULL)
    OR (kind = 'clear' AND code_hash IS NULL AND target_scanned_at IS NULL AND reason IS NULL)
    OR (kind IN ('disassemble', 'reprint') AND code_hash IS NULL AND target_scanned_at IS NULL AND reason IS NOT NULL)
  )
)`,
  34: addColumn("box_exceptions_mirror", "target_scanned_at TEXT"),
  35: `DROP TRIGGER IF EXISTS box_exception_undo_local`,
  36: `CREATE TRIGGER box_exception_undo_local
AFTER INSERT ON box_exceptions_mirror
WHEN NEW.kind = 'undo'
BEGIN
  DELETE FROM codes_mirror
  WHERE code_hash = NEW.code_hash AND box_id = NEW.box_id AND scanned_at = NEW.target_scanned_at;
END`,
  37: `CREATE TRIGGER IF NOT EXISTS box_exception_clear_local
AFTER INSERT ON box_exceptions_mirror
WHEN NEW.kind = 'clear'
BEGIN
  DELETE FROM codes_mirror WHERE box_id = NEW.box_id;
END`,
  38: `CREATE TRIGGER IF NOT EXISTS box_exception_disassemble_local
AFTER INSERT ON box_exceptions_mirror
WHEN NEW.kind = 'disassemble'
BEGIN
  DELETE FROM codes_mirror WHERE box_id = NEW.box_id;
  UPDATE boxes_mirror SET disassembled_at = NEW.at WHERE box_id = NEW.box_id;
END`,
  39: addColumn("boxes_mirror", "print_state TEXT NOT NULL DEFAULT 'legacy'"),
  40: addColumn("boxes_mirror", "print_error_code TEXT"),
  41: addColumn("product_mirror", "egais_code TEXT"),
  42: addColumn("product_mirror", "shelf_life_days INTEGER"),
  43: addColumn("shift_mirror", "production_date TEXT"),
  44: addColumn("product_mirror", "print_name TEXT"),
  174: addColumn(
    "shift_mirror",
    "validation_print_context TEXT CONSTRAINT shift_mirror_validation_print_context_json_check " +
      "CHECK (validation_print_context IS NULL OR json_valid(validation_print_context))",
  ),
  196: `CREATE TABLE IF NOT EXISTS pallets_mirror (
  pallet_id TEXT PRIMARY KEY,
  shift_id TEXT NOT NULL,
  terminal_id TEXT,
  sscc TEXT,
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  closed_by TEXT,
  acked_at TEXT,
  print_verified_at TEXT,
  print_skipped_at TEXT,
  disassembled_at TEXT,
  print_state TEXT NOT NULL DEFAULT 'pending',
  print_error_code TEXT
)`,
  197: `CREATE INDEX IF NOT EXISTS pallets_mirror_shift_idx ON pallets_mirror (shift_id, closed_at)`,
  198: addColumn("boxes_mirror", "pallet_id TEXT"),
  199: addColumn("shift_mirror", "pallet_box_capacity INTEGER"),
  200: addColumn("shift_mirror", "pallet_label_template_spec TEXT"),
  201: addColumn("product_mirror", "pallet_box_capacity INTEGER"),
  202: `CREATE TABLE IF NOT EXISTS pallet_exceptions_mirror (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  pallet_id TEXT NOT NULL,
  shift_id TEXT NOT NULL,
  terminal_id TEXT,
  operator_id TEXT,
  reason TEXT NOT NULL,
  occurred_at TEXT NOT NULL
)`,
  203: `CREATE TRIGGER IF NOT EXISTS pallet_exception_disassemble_local
AFTER INSERT ON pallet_exceptions_mirror
WHEN NEW.kind = 'disassemble'
BEGIN
  UPDATE pallets_mirror SET disassembled_at = NEW.occurred_at WHERE pallet_id = NEW.pallet_id;
END`,
  // One open pallet per shift and terminal; a missing terminal counts as ''.
  204: `CREATE UNIQUE INDEX IF NOT EXISTS pallets_mirror_open_terminal_uk
ON pallets_mirror (shift_id, COALESCE(terminal_id, ''))
WHERE closed_at IS NULL`,
  211: processedCodesView(""),
  232: `DROP VIEW station_processed_codes`,
  233: processedCodesView("v.ownership_released = 0 AND "),
  237: `CREATE TABLE IF NOT EXISTS printer_destinations (
  scope TEXT NOT NULL,
  purpose TEXT NOT NULL CHECK (purpose IN ('box', 'duplicate', 'pallet')),
  job_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  profile_json TEXT NOT NULL CHECK (json_valid(profile_json)),
  PRIMARY KEY (scope, purpose, job_id, attempt_id)
)`,
  239: destinationRetention("boxes_mirror", "box"),
  240: destinationRetention("pallets_mirror", "pallet"),
  // json_type fails on text that is not JSON, so it is asked only of valid JSON.
  242: addColumn(
    "shift_mirror",
    "execution_scope_json TEXT CHECK (execution_scope_json IS NULL OR " +
      "CASE WHEN json_valid(execution_scope_json) THEN json_type(execution_scope_json) = 'object' ELSE 0 END)",
  ),
  305: addColumn("boxes_mirror", "reconciliation_revision INTEGER NOT NULL DEFAULT 1"),
  306: addColumn("boxes_mirror", "confirmed_revision INTEGER NOT NULL DEFAULT 0"),
  307: addColumn("boxes_mirror", "last_checked_revision INTEGER NOT NULL DEFAULT 0"),
  308: addColumn("boxes_mirror", "server_reconciled_at TEXT"),
  309: addColumn("scan_events_mirror", "code_hash TEXT"),
  310: addColumn("scan_events_mirror", "box_id TEXT"),
  311: addColumn("outbox", "replay_event_id TEXT"),
  312: addColumn("outbox", "replay_origin INTEGER NOT NULL DEFAULT 0 CHECK (replay_origin IN (0, 1))"),
  315: `CREATE TABLE IF NOT EXISTS box_reconciliation_issues (
  box_id TEXT PRIMARY KEY,
  shift_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('content_mismatch', 'identity_conflict', 'replay_evidence_missing')),
  reason_code TEXT NOT NULL,
  local_item_count INTEGER NOT NULL CHECK (local_item_count >= 0),
  server_item_count INTEGER CHECK (server_item_count IS NULL OR server_item_count >= 0),
  checked_at TEXT NOT NULL
)`,
  316: `CREATE INDEX IF NOT EXISTS box_reconciliation_issues_shift_idx ON box_reconciliation_issues (shift_id)`,
  317: `CREATE INDEX IF NOT EXISTS boxes_mirror_reconciliation_due_idx
ON boxes_mirror (acked_at, reconciliation_revision, confirmed_revision)`,
  // The outbox row of a boxed scan carries its code and box; the journal row
  // of the same scan (the newest one not yet filled) gets them too.
  318: `CREATE TRIGGER IF NOT EXISTS scan_event_box_identity_from_outbox
AFTER INSERT ON outbox
WHEN NEW.code_hash IS NOT NULL AND NEW.box_id IS NOT NULL
BEGIN
  UPDATE scan_events_mirror SET code_hash = NEW.code_hash, box_id = NEW.box_id
  WHERE id = (
    SELECT id FROM scan_events_mirror
    WHERE shift_id = NEW.shift_id AND raw = NEW.raw AND scanned_at = NEW.scanned_at AND code_hash IS NULL
    ORDER BY id DESC
    LIMIT 1
  );
END`,
  319: `CREATE INDEX IF NOT EXISTS scan_events_mirror_shift_verdict_idx ON scan_events_mirror (shift_id, verdict)`,
  320: `CREATE INDEX IF NOT EXISTS codes_mirror_shift_idx ON codes_mirror (shift_id)`,
};
