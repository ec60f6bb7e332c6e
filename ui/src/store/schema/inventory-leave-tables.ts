// The inventory leave under offline grants: a leave command records the
// station's intent to leave an inventory snapshot once its allowed close
// decision is in and nothing is queued; while the intent is pending, no
// further inventory event can be decided for that snapshot. The server's
// acknowledgement marks the intent left and removes the floor-task pointer.
//
// Written for SQLite 3.40: no function or syntax of a later release.
import { at, isType, P } from "./offline-grant-tables";

const raise = (text: string, condition: string) => `  SELECT RAISE(ABORT, '${text}') WHERE ${condition};`;
const refuseUnless = (text: string, condition: string) => raise(text, `(${condition}) IS NOT 1`);
const isText = (path: string) => isType(P, path, "text");
const members = (json: string) => `(SELECT COUNT(*) FROM json_each(${json}))`;

const POINTER_KEY = "'active_inventory_floor_task_v1'";
const CURRENT_POINTER = `(SELECT value FROM station_meta WHERE key = ${POINTER_KEY})`;

// With a recovery row, the command's owner must be its active owner: the
// current credential active, the original one listed for the same owner.
const OWNER_CHANGED = `EXISTS (SELECT 1 FROM station_device_recovery)
    AND NOT EXISTS (
      SELECT 1 FROM station_device_recovery r
      WHERE r.phase = 'active' AND r.active_hash IS ${at(P, "$.currentCredentialOwnership")}
        AND EXISTS (
          SELECT 1 FROM station_device_owners o WHERE o.credential_hash IS ${at(P, "$.credentialOwnership")} AND o.owner_json = r.owner_json
        )
    )`;

const LEAVE_TEXTS = [
  "intentKey",
  "inventoryId",
  "snapshotId",
  "deviceId",
  "operatorId",
  "eventId",
  "credentialOwnership",
  "currentCredentialOwnership",
  "pointerValue",
  "createdAt",
];
const LEAVE_IS_WELL_FORMED = `${members(P)} = 11 AND ${LEAVE_TEXTS.map((m) => isText(`$.${m}`)).join(" AND ")}
    AND ${isType(P, "$.leavePayload", "object")}`;

const POINTER = at(P, "$.pointerValue");
const POINTER_NAMES_LEAVE = `${CURRENT_POINTER} IS ${POINTER} AND json_valid(${POINTER})
    AND CASE WHEN json_valid(${POINTER}) AND json_type(${POINTER}) = 'object' THEN
      ${members(POINTER)} = 4
      AND json_extract(${POINTER}, '$.inventoryId') IS ${at(P, "$.inventoryId")}
      AND json_extract(${POINTER}, '$.snapshotId') IS ${at(P, "$.snapshotId")}
      AND json_extract(${POINTER}, '$.credentialOwnership') IS ${at(P, "$.credentialOwnership")}
      AND json_type(${POINTER}, '$.activationId') IS 'text'
    ELSE 0 END`;

const LEAVE_PAYLOAD = at(P, "$.leavePayload");
const LEAVE_PAYLOAD_IS_VALID = `${members(LEAVE_PAYLOAD)} = 2
    AND ${isType(P, "$.leavePayload.pendingEventCount", "integer")} AND ${at(P, "$.leavePayload.pendingEventCount")} = 0
    AND ${isType(P, "$.leavePayload.openBoxCount", "integer")} AND ${at(P, "$.leavePayload.openBoxCount")} >= 0`;

const sameSnapshot = (alias: string) =>
  `${alias}.inventory_id = ${at(P, "$.inventoryId")} AND ${alias}.snapshot_id = ${at(P, "$.snapshotId")}`;
const READY = `EXISTS (
      SELECT 1 FROM inventory_task_mirror t
      WHERE t.inventory_id = ${at(P, "$.inventoryId")} AND t.active_snapshot_id = ${at(P, "$.snapshotId")} AND t.active_snapshot_revision = 1
    )
    AND EXISTS (
      SELECT 1 FROM inventory_terminal_state s
      WHERE ${sameSnapshot("s")} AND s.device_id = ${at(P, "$.deviceId")} AND s.operator_id = ${at(P, "$.operatorId")}
    )
    AND NOT EXISTS (SELECT 1 FROM inventory_outbox o WHERE ${sameSnapshot("o")})
    AND EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ${at(P, "$.eventId")} AND json_extract(d.decision_json, '$.allow') = 1)`;

const PENDING = "i.left_at IS NULL";
const OTHER_PENDING = `EXISTS (
    SELECT 1 FROM offline_grant_inventory_leave_intents i
    WHERE ${sameSnapshot("i")} AND ${PENDING}
      AND (i.intent_key IS NOT ${at(P, "$.intentKey")} OR i.event_id IS NOT ${at(P, "$.eventId")}
        OR i.pointer_value IS NOT ${POINTER} OR i.payload_json IS NOT json(${LEAVE_PAYLOAD}))
  )`;
const OPEN_BOXES = `(SELECT COUNT(*) FROM inventory_repack_boxes_mirror b WHERE ${sameSnapshot("b")} AND b.owner_device_id = ${at(P, "$.deviceId")} AND b.state = 'open')`;
// The recorded intent is exactly this command's (its creation time aside:
// a command sent again later names the same leave).
const THIS_INTENT = `EXISTS (
    SELECT 1 FROM offline_grant_inventory_leave_intents i
    WHERE ${PENDING} AND i.intent_key = ${at(P, "$.intentKey")} AND ${sameSnapshot("i")}
      AND i.device_id = ${at(P, "$.deviceId")} AND i.operator_id = ${at(P, "$.operatorId")} AND i.event_id = ${at(P, "$.eventId")}
      AND i.credential_ownership = ${at(P, "$.credentialOwnership")} AND i.pointer_value = ${POINTER}
      AND i.payload_json = json(${LEAVE_PAYLOAD})
  )`;

const LEAVE_APPLY = `CREATE TRIGGER IF NOT EXISTS offline_grant_inventory_leave_apply
AFTER INSERT ON offline_grant_inventory_leave_commands
BEGIN
${raise("OFFLINE_GRANT_INVENTORY_LEAVE_OWNER_CHANGED", OWNER_CHANGED)}
${refuseUnless("OFFLINE_GRANT_INVENTORY_LEAVE_INVALID", LEAVE_IS_WELL_FORMED)}
${refuseUnless("OFFLINE_GRANT_INVENTORY_LEAVE_OWNER_CHANGED", POINTER_NAMES_LEAVE)}
${refuseUnless("OFFLINE_GRANT_INVENTORY_LEAVE_INVALID", LEAVE_PAYLOAD_IS_VALID)}
${refuseUnless("OFFLINE_GRANT_INVENTORY_LEAVE_NOT_READY", READY)}
${raise("OFFLINE_GRANT_INVENTORY_LEAVE_CONFLICT", OTHER_PENDING)}
${raise("OFFLINE_GRANT_INVENTORY_LEAVE_NOT_READY", `${OPEN_BOXES} <> ${at(P, "$.leavePayload.openBoxCount")}`)}
  INSERT INTO offline_grant_inventory_leave_intents (
    intent_key, inventory_id, snapshot_id, device_id, operator_id, event_id, credential_ownership, pointer_value, payload_json, created_at
  ) VALUES (
    ${at(P, "$.intentKey")}, ${at(P, "$.inventoryId")}, ${at(P, "$.snapshotId")}, ${at(P, "$.deviceId")}, ${at(P, "$.operatorId")},
    ${at(P, "$.eventId")}, ${at(P, "$.credentialOwnership")}, ${POINTER}, json(${LEAVE_PAYLOAD}), ${at(P, "$.createdAt")}
  ) ON CONFLICT (intent_key) DO NOTHING;
${refuseUnless("OFFLINE_GRANT_INVENTORY_LEAVE_CONFLICT", THIS_INTENT)}
END`;

// An inventory event is decided for the scope's snapshot and the owner's
// device; a pending leave of that snapshot by that device fences it.
const EVENT_FENCE = `CREATE TRIGGER IF NOT EXISTS offline_grant_inventory_leave_event_fence
BEFORE INSERT ON offline_grant_event_commands
WHEN CASE WHEN json_valid(NEW.payload_json) THEN json_extract(NEW.payload_json, '$.taskKind') IS 'inventory' ELSE 0 END
BEGIN
${raise(
  "OFFLINE_GRANT_INVENTORY_LEAVE_PENDING",
  `EXISTS (
    SELECT 1 FROM offline_grant_inventory_leave_intents i
    WHERE i.left_at IS NULL AND i.inventory_id = ${at(P, "$.taskId")}
      AND i.snapshot_id = ${at(P, "$.executionScope.snapshotId")} AND i.device_id = ${at(P, "$.owner.deviceId")}
  )`,
)}
END`;

const ACK_TEXTS = ["intentKey", "pointerValue", "credentialOwnership", "currentCredentialOwnership"];
const RECEIPT = at(P, "$.receipt");
const ACK_IS_WELL_FORMED = `${members(P)} = 5 AND ${ACK_TEXTS.map((m) => isText(`$.${m}`)).join(" AND ")}
    AND ${isType(P, "$.receipt", "object")} AND ${members(RECEIPT)} = 1 AND ${at(P, "$.receipt.outcome")} IS 'left'
    AND ${isType(P, "$.receipt.outcome", "text")}`;
const ackIntent = (condition: string) => `EXISTS (
    SELECT 1 FROM offline_grant_inventory_leave_intents i
    WHERE i.intent_key = ${at(P, "$.intentKey")} AND i.pointer_value = ${POINTER}
      AND i.credential_ownership = ${at(P, "$.credentialOwnership")} AND (${condition})
  )`;
const POINTER_STILL_THERE = `EXISTS (SELECT 1 FROM station_meta m WHERE m.key = ${POINTER_KEY} AND m.value = ${POINTER})`;

const ACK_APPLY = `CREATE TRIGGER IF NOT EXISTS offline_grant_inventory_leave_ack_apply
AFTER INSERT ON offline_grant_inventory_leave_ack_commands
BEGIN
${raise("OFFLINE_GRANT_INVENTORY_LEAVE_OWNER_CHANGED", OWNER_CHANGED)}
${refuseUnless("OFFLINE_GRANT_INVENTORY_LEAVE_ACK_INVALID", ACK_IS_WELL_FORMED)}
${refuseUnless("OFFLINE_GRANT_INVENTORY_LEAVE_ACK_CHANGED", ackIntent(`i.left_at IS NULL OR i.receipt_json IS json(${RECEIPT})`))}
${raise("OFFLINE_GRANT_INVENTORY_LEAVE_OWNER_CHANGED", `${ackIntent("i.left_at IS NULL")} AND ${CURRENT_POINTER} IS NOT ${POINTER}`)}
  UPDATE offline_grant_inventory_leave_intents SET left_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), receipt_json = json(${RECEIPT})
  WHERE intent_key = ${at(P, "$.intentKey")} AND left_at IS NULL;
  DELETE FROM station_meta WHERE key = ${POINTER_KEY} AND value = ${POINTER}
    AND ${ackIntent("i.left_at IS NOT NULL")};
${refuseUnless(
  "OFFLINE_GRANT_INVENTORY_LEAVE_ACK_FAILED",
  `${ackIntent(`i.left_at IS NOT NULL AND i.receipt_json IS json(${RECEIPT})`)} AND NOT ${POINTER_STILL_THERE}`,
)}
END`;

const commandTable = (name: string) => `CREATE TABLE IF NOT EXISTS ${name} (
  command_id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json))
)`;

export const INVENTORY_LEAVE_TABLES_SQL: Readonly<Record<number, string>> = {
  278: `CREATE TABLE IF NOT EXISTS offline_grant_inventory_leave_intents (
  intent_key TEXT PRIMARY KEY,
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  operator_id TEXT NOT NULL,
  event_id TEXT NOT NULL UNIQUE,
  credential_ownership TEXT NOT NULL,
  pointer_value TEXT NOT NULL CHECK (json_valid(pointer_value)),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  created_at TEXT NOT NULL,
  left_at TEXT,
  receipt_json TEXT CHECK (receipt_json IS NULL OR json_valid(receipt_json)),
  CHECK ((left_at IS NULL) = (receipt_json IS NULL))
)`,
  279: `CREATE UNIQUE INDEX IF NOT EXISTS offline_grant_inventory_leave_pending_task
ON offline_grant_inventory_leave_intents (inventory_id, snapshot_id) WHERE left_at IS NULL`,
  280: commandTable("offline_grant_inventory_leave_commands"),
  281: LEAVE_APPLY,
  282: EVENT_FENCE,
  283: commandTable("offline_grant_inventory_leave_ack_commands"),
  284: ACK_APPLY,
};
