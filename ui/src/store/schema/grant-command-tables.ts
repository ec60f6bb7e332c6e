// Grant-guarded productive commands: a scan, a box close and a pallet close
// are each one command row whose trigger first records the grant decision
// for the event (through an event command) and then, only if it allows,
// performs the productive writes, all in the inserting transaction. The
// evidence rows keep, per decided event, the grant that authorised it and
// the delivery row it produced; the commit guard re-checks the credential
// owner at the head of an evidence transaction.
//
// A command whose own members are not of their types is refused like one
// for another owner: nothing of it can be decided.
//
// Written for SQLite 3.40: no function or syntax of a later release.
import { at, isType, P } from "./offline-grant-tables";

const raise = (text: string, condition: string) => `  SELECT RAISE(ABORT, '${text}') WHERE ${condition};`;
const refuseUnless = (text: string, condition: string) => raise(text, `(${condition}) IS NOT 1`);

const isText = (path: string) => isType(P, path, "text");
const isTextOrNull = (path: string) => `COALESCE(json_type(${P}, '${path}'), 'null') IN ('text', 'null')`;
const isAbsentOrNull = (path: string) => `COALESCE(json_type(${P}, '${path}'), 'null') = 'null'`;

// The event command carried inside a productive command; a member that is
// not an object becomes an empty command, which the event trigger refuses.
const GRANT_COMMAND = `CASE WHEN ${isType(P, "$.grantCommand", "object")} THEN ${at(P, "$.grantCommand")} ELSE '{}' END`;

// The decision just recorded for this command's event allows the work.
const ALLOWED = `EXISTS (
    SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = NEW.event_id AND json_extract(d.decision_json, '$.allow') = 1
  )`;

const HAS_CODE = isType(P, "$.code", "object");
const CODE_STORED = "(SELECT stored_code FROM offline_grant_scan_commands WHERE event_id = NEW.event_id) = 1";
const CODE_ALREADY_PRESENT = `(${HAS_CODE} AND NOT ${CODE_STORED})`;

const scanIsWellFormed = [
  isType(P, "$.event", "object"),
  isText("$.event.shiftId"),
  isTextOrNull("$.event.terminalId"),
  isText("$.event.raw"),
  isText("$.event.verdict"),
  isText("$.event.scannedAt"),
  isTextOrNull("$.event.operatorId"),
  `(${isAbsentOrNull("$.code")} OR (${HAS_CODE} AND ${isText("$.code.codeHash")} AND ${isText("$.code.gtin14")}` +
    ` AND ${isText("$.code.serial")} AND ${isTextOrNull("$.code.boxId")}))`,
].join("\n    AND ");

const closeIsWellFormed = (members: readonly string[]) =>
  [
    isType(P, "$.poolRowId", "integer"),
    isType(P, "$.serial", "integer"),
    ...members.map((m) => isText(`$.${m}`)),
    isText("$.sscc"),
    isText("$.closedAt"),
    isText("$.operatorId"),
  ].join("\n    AND ");

// The pool row still offers exactly this serial.
const POOL_OFFERS_SERIAL = `EXISTS (
    SELECT 1 FROM sscc_pool WHERE rowid = ${at(P, "$.poolRowId")} AND next_serial = ${at(P, "$.serial")} AND next_serial <= to_serial
  )`;

// Steps shared by the box and pallet close: the event, then (allowed) the
// pool takes its serial and the container closes, or the close raises its
// conflict and nothing of it stays. The container closes in the statement
// before the pool advances, under the same condition on the pool row, so it
// closes exactly when the advance changes that one row.
const closeSteps = (table: string, key: string, id: string, extraSet: string, conflict: string, beforeClose = "") => `
  INSERT INTO offline_grant_event_commands (event_id, payload_json) VALUES (NEW.event_id, ${GRANT_COMMAND});
${beforeClose}
  UPDATE ${table} SET
    sscc = ${at(P, "$.sscc")},
    closed_at = ${at(P, "$.closedAt")},
    closed_by = ${at(P, "$.operatorId")},${extraSet}
    print_state = 'pending',
    print_error_code = NULL
  WHERE ${key} = ${at(P, id)} AND closed_at IS NULL AND ${ALLOWED} AND ${POOL_OFFERS_SERIAL};
  UPDATE sscc_pool SET next_serial = next_serial + 1
  WHERE rowid = ${at(P, "$.poolRowId")} AND next_serial = ${at(P, "$.serial")} AND next_serial <= to_serial AND ${ALLOWED};
${raise(
  conflict,
  `${ALLOWED} AND NOT EXISTS (
    SELECT 1 FROM ${table} WHERE ${key} = ${at(P, id)} AND sscc IS ${at(P, "$.sscc")} AND closed_at IS ${at(P, "$.closedAt")}
  )`,
)}`;

// Links the one scan waiting for its delivery row to the new row. The first
// form came before replayed rows existed; the second leaves replays alone.
const scanEvidenceOutbox = (when: string) => `CREATE TRIGGER IF NOT EXISTS offline_grant_scan_evidence_outbox
AFTER INSERT ON outbox${when}
BEGIN
${raise("OFFLINE_GRANT_SCAN_ASSOCIATION_CONFLICT", "(SELECT COUNT(*) FROM offline_grant_event_evidence WHERE scan_pending = 1) > 1")}
  UPDATE offline_grant_event_evidence SET outbox_id = NEW.id, scan_pending = 0
  WHERE scan_pending = 1 AND EXISTS (
    SELECT 1 FROM offline_grant_decisions d
    WHERE d.event_id = offline_grant_event_evidence.event_id AND json_extract(d.decision_json, '$.allow') = 1
  );
END`;

// A denied event will never have a delivery row: its pending mark goes.
// Only pending rows are touched, since an evidence row allows no other
// change.
const scanEvidenceDenied = (name: string, event: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
AFTER ${event} ON offline_grant_decisions
WHEN json_extract(NEW.decision_json, '$.allow') IS NOT 1
BEGIN
  UPDATE offline_grant_event_evidence SET scan_pending = 0 WHERE event_id = NEW.event_id AND scan_pending = 1;
END`;

// The recovery row's active owner: it holds `current` as its active
// credential and lists `original` among the credentials of the same owner.
const ownerStillActive = (current: string, original: string) => `CASE
    WHEN NOT EXISTS (SELECT 1 FROM station_device_recovery) THEN ${current} = ${original}
    ELSE EXISTS (
      SELECT 1 FROM station_device_recovery r
      WHERE r.phase = 'active' AND r.active_hash = ${current}
        AND EXISTS (SELECT 1 FROM station_device_owners o WHERE o.credential_hash = ${original} AND o.owner_json = r.owner_json)
    )
  END`;

export const GRANT_COMMAND_TABLES_SQL: Readonly<Record<number, string>> = {
  263: `CREATE TABLE IF NOT EXISTS offline_grant_scan_commands (
  event_id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  stored_code INTEGER NOT NULL DEFAULT 0 CHECK (stored_code IN (0, 1))
)`,
  // A scan that stores no code (already present, or none given) costs
  // nothing and is recorded as allowed; the journal calls it a duplicate
  // when its code was already here. A code stored for a denied scan goes
  // again.
  264: `CREATE TRIGGER IF NOT EXISTS offline_grant_scan_apply
AFTER INSERT ON offline_grant_scan_commands
BEGIN
${refuseUnless("OFFLINE_GRANT_STALE_OWNER", scanIsWellFormed)}
  UPDATE offline_grant_scan_commands
  SET stored_code = ${HAS_CODE} AND NOT EXISTS (SELECT 1 FROM codes_mirror WHERE code_hash = ${at(P, "$.code.codeHash")})
  WHERE event_id = NEW.event_id;
  INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id)
  SELECT ${at(P, "$.code.codeHash")}, ${at(P, "$.event.shiftId")}, ${at(P, "$.code.gtin14")}, ${at(P, "$.code.serial")},
    ${at(P, "$.event.scannedAt")}, ${at(P, "$.code.boxId")}
  WHERE ${CODE_STORED};
  INSERT INTO offline_grant_event_commands (event_id, payload_json)
  SELECT NEW.event_id, CASE WHEN ${CODE_STORED}
    THEN json_set(${GRANT_COMMAND}, '$.cost."shift.scan.v1:units"', 1)
    ELSE json_set(${GRANT_COMMAND}, '$.cost', json('{}'), '$.preDecision', json('{"allow":true}'))
  END;
  UPDATE offline_grant_decisions SET result_json = json_object(
    'storedCode', json(CASE WHEN ${CODE_STORED} THEN 'true' ELSE 'false' END),
    'alreadyPresent', json(CASE WHEN ${CODE_ALREADY_PRESENT} THEN 'true' ELSE 'false' END)
  )
  WHERE event_id = NEW.event_id;
  INSERT INTO scan_events_mirror (shift_id, terminal_id, raw, verdict, scanned_at, operator_id)
  SELECT ${at(P, "$.event.shiftId")}, ${at(P, "$.event.terminalId")}, ${at(P, "$.event.raw")},
    CASE WHEN ${CODE_ALREADY_PRESENT} THEN 'duplicate' ELSE ${at(P, "$.event.verdict")} END,
    ${at(P, "$.event.scannedAt")}, ${at(P, "$.event.operatorId")}
  WHERE ${ALLOWED};
  INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, box_id, operator_id)
  SELECT ${at(P, "$.event.shiftId")}, ${at(P, "$.event.terminalId")}, ${at(P, "$.event.raw")},
    CASE WHEN ${CODE_ALREADY_PRESENT} THEN 'duplicate' ELSE ${at(P, "$.event.verdict")} END,
    ${at(P, "$.event.scannedAt")},
    CASE WHEN ${CODE_STORED} THEN ${at(P, "$.code.codeHash")} END,
    CASE WHEN ${CODE_STORED} THEN ${at(P, "$.code.gtin14")} END,
    CASE WHEN ${CODE_STORED} THEN ${at(P, "$.code.serial")} END,
    CASE WHEN ${CODE_STORED} THEN ${at(P, "$.code.boxId")} END,
    ${at(P, "$.event.operatorId")}
  WHERE ${ALLOWED};
  DELETE FROM codes_mirror WHERE code_hash = ${at(P, "$.code.codeHash")} AND ${CODE_STORED} AND NOT ${ALLOWED};
END`,
  265: `CREATE TABLE IF NOT EXISTS offline_grant_box_close_commands (
  event_id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json))
)`,
  // The conflict means the serial was taken or the box closed by someone
  // else; the caller reports the box as already closed.
  266: `CREATE TRIGGER IF NOT EXISTS offline_grant_box_close_apply
AFTER INSERT ON offline_grant_box_close_commands
BEGIN
${refuseUnless(
  "OFFLINE_GRANT_STALE_OWNER",
  `${closeIsWellFormed(["shiftId", "boxId"])}
    AND ${isTextOrNull("$.palletId")}
    AND (${isAbsentOrNull("$.pallet")} OR (${isType(P, "$.pallet", "object")} AND ${isText("$.pallet.palletId")} AND ${isTextOrNull("$.pallet.terminalId")}))`,
)}
${closeSteps(
  "boxes_mirror",
  "box_id",
  "$.boxId",
  `\n    pallet_id = ${at(P, "$.palletId")},`,
  "OFFLINE_GRANT_BOX_CLOSE_CONFLICT",
  `  INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, opened_at)
  SELECT ${at(P, "$.pallet.palletId")}, ${at(P, "$.shiftId")}, ${at(P, "$.pallet.terminalId")}, ${at(P, "$.closedAt")}
  WHERE ${isType(P, "$.pallet", "object")} AND ${ALLOWED};`,
)}
END`,
  267: `CREATE TABLE IF NOT EXISTS offline_grant_pallet_close_commands (
  event_id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json))
)`,
  268: `CREATE TRIGGER IF NOT EXISTS offline_grant_pallet_close_apply
AFTER INSERT ON offline_grant_pallet_close_commands
BEGIN
${refuseUnless("OFFLINE_GRANT_STALE_OWNER", closeIsWellFormed(["palletId"]))}
${closeSteps("pallets_mirror", "pallet_id", "$.palletId", "", "OFFLINE_GRANT_PALLET_CLOSE_CONFLICT")}
END`,
  270: `CREATE TABLE IF NOT EXISTS offline_grant_event_evidence (
  event_id TEXT PRIMARY KEY,
  grant_id TEXT,
  compact TEXT,
  outbox_id INTEGER UNIQUE,
  scan_pending INTEGER NOT NULL DEFAULT 0 CHECK (scan_pending IN (0, 1)),
  CHECK ((grant_id IS NULL) = (compact IS NULL))
)`,
  // Events recorded before evidence was kept get their row, without a scan
  // link.
  271: `INSERT INTO offline_grant_event_evidence (event_id, grant_id, compact, scan_pending)
SELECT c.event_id, g.grant_id, g.compact, 0
FROM offline_grant_event_commands c
LEFT JOIN offline_grant_grants g
  ON g.grant_id = json_extract(c.payload_json, '$.grantId') AND json_extract(c.payload_json, '$.grantId') <> 'missing'
WHERE NOT EXISTS (SELECT 1 FROM offline_grant_event_evidence e WHERE e.event_id = c.event_id)`,
  // Before the command row is written, so its checks have not run yet: a
  // payload that is not JSON is left to the table's own check. A repeated
  // event keeps its first evidence and reaches the replay refusal.
  272: `CREATE TRIGGER IF NOT EXISTS offline_grant_event_evidence_capture
BEFORE INSERT ON offline_grant_event_commands
WHEN json_valid(NEW.payload_json)
BEGIN
  INSERT INTO offline_grant_event_evidence (event_id, grant_id, compact, scan_pending)
  SELECT NEW.event_id, g.grant_id, g.compact,
    EXISTS (SELECT 1 FROM offline_grant_scan_commands s WHERE s.event_id = NEW.event_id)
    OR CASE WHEN ${isType(P, "$.resultJson", "text")} AND json_valid(${at(P, "$.resultJson")})
      THEN json_extract(${at(P, "$.resultJson")}, '$.scanOutbox') IS 1 ELSE 0 END
  FROM (SELECT 1) one
  LEFT JOIN offline_grant_grants g ON g.grant_id = ${at(P, "$.grantId")} AND ${at(P, "$.grantId")} <> 'missing'
  WHERE NOT EXISTS (SELECT 1 FROM offline_grant_event_evidence e WHERE e.event_id = NEW.event_id);
END`,
  273: scanEvidenceDenied("offline_grant_scan_evidence_denied", "INSERT"),
  // A paired decision turned into a denial.
  274: scanEvidenceDenied("offline_grant_scan_evidence_pair_denied", "UPDATE"),
  // The one change an evidence row takes: its pending mark cleared, with the
  // delivery row set from none or left as it was.
  275: `CREATE TRIGGER IF NOT EXISTS offline_grant_event_evidence_immutable
BEFORE UPDATE ON offline_grant_event_evidence
WHEN NOT (
  OLD.scan_pending IS 1 AND NEW.scan_pending IS 0
  AND NEW.event_id IS OLD.event_id AND NEW.grant_id IS OLD.grant_id AND NEW.compact IS OLD.compact
  AND (NEW.outbox_id IS OLD.outbox_id OR OLD.outbox_id IS NULL)
)
BEGIN
  SELECT RAISE(ABORT, 'OFFLINE_GRANT_EVIDENCE_IMMUTABLE');
END`,
  276: `CREATE TRIGGER IF NOT EXISTS offline_grant_event_evidence_no_delete
BEFORE DELETE ON offline_grant_event_evidence
BEGIN
  SELECT RAISE(ABORT, 'OFFLINE_GRANT_EVIDENCE_IMMUTABLE');
END`,
  277: scanEvidenceOutbox(""),
  285: `CREATE TABLE IF NOT EXISTS offline_grant_evidence_commit_guards (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  current_owner TEXT NOT NULL,
  original_owner TEXT NOT NULL
)`,
  286: `CREATE TRIGGER IF NOT EXISTS offline_grant_evidence_commit_guard
BEFORE INSERT ON offline_grant_evidence_commit_guards
BEGIN
${refuseUnless("OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED", ownerStillActive("NEW.current_owner", "NEW.original_owner"))}
END`,
  // The insert only serves as a check at the head of a batch: the row goes
  // at once and the table stays empty.
  287: `CREATE TRIGGER IF NOT EXISTS offline_grant_evidence_commit_guard_clear
AFTER INSERT ON offline_grant_evidence_commit_guards
BEGIN
  DELETE FROM offline_grant_evidence_commit_guards;
END`,
  313: `DROP TRIGGER IF EXISTS offline_grant_scan_evidence_outbox`,
  314: scanEvidenceOutbox("\nWHEN NEW.replay_origin = 0"),
};
