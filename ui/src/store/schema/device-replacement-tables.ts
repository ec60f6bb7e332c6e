// The device replacement guards. While the drain row is not cancelled with
// an acknowledged closure, the station holds no device-wide offline grant
// and admits no task under offline grants; grant installs and configuration
// requests at or below the row's install floor are refused for good, so an
// answer that was requested before the closure can never land after it.
// The row's intent changes only once the server has acknowledged what the
// station last told it about the old one (its report, or its closure).
//
// Written for SQLite 3.40: no function or syntax of a later release.

const isDeviceGrant = (row: string) => `json_extract(${row}.grant_json, '$.kindOfGrant') IS 'device'`;
const DELETE_DEVICE_GRANTS = `DELETE FROM offline_grant_grants WHERE ${isDeviceGrant("offline_grant_grants")}`;
const abort = (text: string) => `SELECT RAISE(ABORT, '${text}')`;

// A drain row that is not cancelled, or one whose floor covers `sequence`.
const drainOrFloor = (sequence: string) =>
  `EXISTS (SELECT 1 FROM device_replacement_drain d WHERE d.state <> 'cancelled' OR d.grant_install_floor >= ${sequence})`;
// The same, and a cancelled row whose closure is still unacknowledged.
const unsettledOrFloor = (sequence: string) =>
  `EXISTS (SELECT 1 FROM device_replacement_drain d WHERE d.state <> 'cancelled' OR d.closure_acknowledged_at IS NULL OR d.grant_install_floor >= ${sequence})`;
const floorCovers = (sequence: string) =>
  `EXISTS (SELECT 1 FROM device_replacement_drain d WHERE d.grant_install_floor >= ${sequence})`;
const NOT_CANCELLED = `EXISTS (SELECT 1 FROM device_replacement_drain d WHERE d.state <> 'cancelled')`;
const UNSETTLED = `EXISTS (SELECT 1 FROM device_replacement_drain d WHERE d.state <> 'cancelled' OR d.closure_acknowledged_at IS NULL)`;

const guard = (name: string, event: string, table: string, condition: string, text: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
${event} ON ${table}
WHEN ${condition}
BEGIN
  ${abort(text)};
END`;

export const DEVICE_REPLACEMENT_TABLES_SQL: Readonly<Record<number, string>> = {
  292: guard(
    "device_replacement_drain_replace_guard",
    "BEFORE UPDATE OF intent_id",
    "device_replacement_drain",
    "NEW.intent_id IS NOT OLD.intent_id AND OLD.acknowledged_at IS NULL AND OLD.state = 'draining'",
    "REPLACEMENT_PENDING_REPORT",
  ),
  293: guard(
    "device_replacement_drain_closure_ack_guard",
    "BEFORE UPDATE OF intent_id",
    "device_replacement_drain",
    "NEW.intent_id IS NOT OLD.intent_id AND OLD.closure_json IS NOT NULL AND OLD.closure_acknowledged_at IS NULL",
    "REPLACEMENT_PENDING_CLOSURE_ACK",
  ),
  294: `CREATE TRIGGER IF NOT EXISTS device_replacement_drain_retire
AFTER INSERT ON device_replacement_drain
BEGIN
  ${DELETE_DEVICE_GRANTS};
END`,
  295: `CREATE TRIGGER IF NOT EXISTS device_replacement_drain_retire_again
AFTER UPDATE OF state ON device_replacement_drain
WHEN NEW.state = 'draining' AND OLD.state <> 'draining'
BEGIN
  ${DELETE_DEVICE_GRANTS};
END`,
  296: guard(
    "device_replacement_grant_insert_fence",
    "BEFORE INSERT",
    "offline_grant_grants",
    `${isDeviceGrant("NEW")} AND ${drainOrFloor("NEW.installed_sequence")}`,
    "REPLACEMENT_DRAIN",
  ),
  297: guard(
    "device_replacement_grant_update_fence",
    "BEFORE UPDATE",
    "offline_grant_grants",
    `${isDeviceGrant("NEW")} AND ${drainOrFloor("NEW.installed_sequence")}`,
    "REPLACEMENT_DRAIN",
  ),
  298: guard("device_replacement_admission_fence", "BEFORE INSERT", "offline_grant_task_admission_commands", NOT_CANCELLED, "REPLACEMENT_DRAIN"),
  299: guard(
    "device_replacement_late_install_fence",
    "BEFORE INSERT",
    "offline_grant_install_commands",
    floorCovers("NEW.request_sequence"),
    "OFFLINE_GRANT_STALE_INSTALL",
  ),
  300: guard(
    "device_replacement_late_configuration_fence",
    "BEFORE INSERT",
    "offline_grant_configuration_commands",
    floorCovers("NEW.request_sequence"),
    "OFFLINE_GRANT_STALE_INSTALL",
  ),
  301: guard(
    "device_replacement_grant_insert_ack_fence",
    "BEFORE INSERT",
    "offline_grant_grants",
    `${isDeviceGrant("NEW")} AND ${unsettledOrFloor("NEW.installed_sequence")}`,
    "REPLACEMENT_DRAIN",
  ),
  302: guard(
    "device_replacement_grant_update_ack_fence",
    "BEFORE UPDATE",
    "offline_grant_grants",
    `${isDeviceGrant("NEW")} AND ${unsettledOrFloor("NEW.installed_sequence")}`,
    "REPLACEMENT_DRAIN",
  ),
  303: guard("device_replacement_admission_ack_fence", "BEFORE INSERT", "offline_grant_task_admission_commands", UNSETTLED, "REPLACEMENT_DRAIN"),
  // At every start: a station stopped between a drain and its settled
  // cancellation holds no device grant, whatever an older build left behind.
  304: `${DELETE_DEVICE_GRANTS} AND ${UNSETTLED}`,
};
