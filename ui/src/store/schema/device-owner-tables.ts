// The device recovery row and the credentials of its owner, and the device
// replacement drain row: the grant store's triggers read them and fire on
// the recovery row's phase, and SQLite refuses a trigger on a missing table.
// Only the tables and the two triggers that list an owner's credentials are
// here; the recovery and replacement stores bring the rest.
const listActiveCredential = (name: string, event: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
AFTER ${event} ON station_device_recovery
WHEN NEW.phase = 'active' AND NEW.active_hash IS NOT NULL AND NEW.owner_json IS NOT NULL
BEGIN
  INSERT INTO station_device_owners (credential_hash, owner_json)
  SELECT NEW.active_hash, NEW.owner_json
  WHERE NOT EXISTS (SELECT 1 FROM station_device_owners WHERE credential_hash = NEW.active_hash);
END`;

export const DEVICE_OWNER_TABLES_SQL: Readonly<Record<number, string>> = {
  190: `CREATE TABLE IF NOT EXISTS station_device_recovery (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  machine_id TEXT NOT NULL,
  owner_json TEXT,
  phase TEXT NOT NULL CHECK (phase IN ('active', 'sealing', 'sealed', 'restoring', 'owner_unresolved')),
  active_hash TEXT,
  candidate_hash TEXT
)`,
  // Every credential that was ever active for an owner stays listed.
  191: `CREATE TABLE IF NOT EXISTS station_device_owners (
  credential_hash TEXT PRIMARY KEY,
  owner_json TEXT NOT NULL
)`,
  // Fires whenever the phase is assigned, also to its old value.
  192: listActiveCredential("station_device_owner_activate", "UPDATE OF phase"),
  193: listActiveCredential("station_device_owner_initialize", "INSERT"),
  291: `CREATE TABLE IF NOT EXISTS device_replacement_drain (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  intent_id TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'draining' CHECK (state IN ('draining', 'cancelled', 'closed')),
  closure_json TEXT CHECK (closure_json IS NULL OR json_valid(closure_json)),
  closure_acknowledged_at TEXT,
  grant_install_floor INTEGER NOT NULL DEFAULT 0 CHECK (grant_install_floor >= 0),
  intent_json TEXT NOT NULL CHECK (json_valid(intent_json)),
  resume_tasks_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(resume_tasks_json)),
  tenant_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  credential_epoch INTEGER NOT NULL CHECK (credential_epoch > 0),
  credential_ownership TEXT NOT NULL CHECK (length(credential_ownership) = 64),
  report_sequence INTEGER NOT NULL DEFAULT -1 CHECK (report_sequence >= -1),
  storage_revision INTEGER NOT NULL DEFAULT 1 CHECK (storage_revision > 0),
  request_id TEXT,
  body_json TEXT CHECK (body_json IS NULL OR json_valid(body_json)),
  acknowledged_at TEXT,
  response_json TEXT CHECK (response_json IS NULL OR json_valid(response_json)),
  CHECK ((request_id IS NULL) = (body_json IS NULL))
)`,
};
