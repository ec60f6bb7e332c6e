// The offline-grant installation row, which the floor's plain write paths
// read to learn whether grants are installed (the row exists) before they
// write without a grant. The grant store brings the rest of its tables and
// the command triggers that fill this one.
export const OFFLINE_GRANT_TABLES_SQL: Readonly<Record<number, string>> = {
  243: `CREATE TABLE IF NOT EXISTS offline_grant_install_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  tenant_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  owner_kind TEXT NOT NULL,
  credential_epoch INTEGER NOT NULL,
  request_sequence INTEGER NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('observe', 'strict')),
  CHECK (credential_epoch > 0 AND request_sequence >= 0)
)`,
};
