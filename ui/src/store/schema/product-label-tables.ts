// The product-label store: accepted codes with their label jobs, the jobs'
// attempts, event logs, delivery queue and receipts, the validation history
// and the occurrences the processed-codes view reads. Writes come as command
// rows whose triggers check them and apply every effect in the same
// statement; a refusal is a RAISE(ABORT) whose text the callers look for.
//
// A trigger replaced later in the order is given here in its final form in
// each of its slots: a fresh file and a file that already holds it end with
// the same definition, and no start ever runs a superseded one.
//
// With foreign keys on, everything of a job goes with its acceptance record:
// the job, its attempts, events, event commands, receipts and queued
// events; printer destinations follow through a trigger.

/** JSON text that is an object; json_type fails on text that is not JSON. */
const jsonObject = (column: string) =>
  `CASE WHEN json_valid(${column}) THEN json_type(${column}) = 'object' ELSE 0 END`;

const MAX_COUNTER = "9007199254740991";
const unfinished = "status <> 'completed'";

// A closed earlier shift's `original` entry of the code in this shift's
// history: the code was processed there and may be reprocessed here.
const closedOriginal = (shift: string, code: string, source?: string) =>
  `SELECT 1 FROM validation_code_history h
    WHERE h.shift_id = ${shift} AND h.code_hash = ${code} AND h.kind = 'original' AND h.shift_status = 'closed'` +
  (source ? ` AND h.source_shift_id = ${source}` : "");

const acceptCommandApply = `CREATE TRIGGER IF NOT EXISTS product_label_accept_command_apply
AFTER INSERT ON product_label_accept_commands
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_BUSY')
  WHERE EXISTS (SELECT 1 FROM product_label_jobs j WHERE j.credential_ownership = NEW.credential_ownership AND j.${unfinished});
  SELECT RAISE(ABORT, 'VALIDATION_CODE_DUPLICATE')
  WHERE EXISTS (SELECT 1 FROM validation_occurrences v WHERE v.shift_id = NEW.shift_id AND v.code_hash = NEW.code_hash)
    OR EXISTS (
      SELECT 1 FROM validation_code_history h
      WHERE h.shift_id = NEW.shift_id AND h.code_hash = NEW.code_hash
        AND (h.source_shift_id = NEW.shift_id OR h.shift_status <> 'closed')
    )
    OR EXISTS (
      SELECT 1 FROM station_processed_codes p
      JOIN validation_occurrences v ON v.shift_id = p.shift_id AND v.code_hash = p.code_hash
      LEFT JOIN shift_mirror s ON s.id = p.shift_id
      WHERE p.code_hash = NEW.code_hash AND p.shift_id <> NEW.shift_id
        AND v.outcome <> 'conflict' AND COALESCE(s.status, 'active') <> 'closed'
        AND NOT EXISTS (${closedOriginal("NEW.shift_id", "NEW.code_hash", "p.shift_id")})
    )
    OR (
      COALESCE(json_extract(NEW.acceptance_json, '$.policy.allowPreviouslyAcceptedCodes'), 0) = 0
      AND (
        EXISTS (SELECT 1 FROM codes_mirror c WHERE c.code_hash = NEW.code_hash)
        OR EXISTS (SELECT 1 FROM validation_code_history h WHERE h.shift_id = NEW.shift_id AND h.code_hash = NEW.code_hash)
      )
    )
    OR EXISTS (
      SELECT 1 FROM codes_mirror c
      WHERE c.code_hash = NEW.code_hash
        AND (c.shift_id = NEW.shift_id OR NOT EXISTS (${closedOriginal("NEW.shift_id", "NEW.code_hash", "c.shift_id")}))
    );
  INSERT INTO validation_occurrences
    (shift_id, code_hash, scanned_at, credential_ownership, terminal_id, operator_id, source_shift_id, canonical_raw)
  VALUES (
    NEW.shift_id, NEW.code_hash, NEW.accepted_at, NEW.credential_ownership, NEW.terminal_id, NEW.operator_id,
    (SELECT h.source_shift_id FROM validation_code_history h
      WHERE h.shift_id = NEW.shift_id AND h.code_hash = NEW.code_hash AND h.kind = 'original' AND h.shift_status = 'closed'
      ORDER BY h.source_shift_id LIMIT 1),
    json_extract(NEW.acceptance_json, '$.canonicalRaw')
  );
  INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at)
  SELECT NEW.code_hash, NEW.shift_id, NEW.gtin14, NEW.serial, NEW.accepted_at
  WHERE NOT EXISTS (SELECT 1 FROM codes_mirror c WHERE c.code_hash = NEW.code_hash)
    AND NOT EXISTS (
      SELECT 1 FROM validation_code_history h WHERE h.shift_id = NEW.shift_id AND h.code_hash = NEW.code_hash AND h.kind = 'original'
    );
  INSERT INTO scan_events_mirror (shift_id, terminal_id, raw, verdict, scanned_at, operator_id)
  VALUES (NEW.shift_id, NEW.terminal_id, NEW.raw, 'ok', NEW.accepted_at, NEW.operator_id);
  INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, operator_id)
  VALUES (NEW.shift_id, NEW.terminal_id, NEW.raw, 'ok', NEW.accepted_at, NEW.code_hash, NEW.gtin14, NEW.serial, NEW.operator_id);
  INSERT INTO product_label_jobs (credential_ownership, job_id, shift_id, projection_json, status, updated_at)
  VALUES (NEW.credential_ownership, NEW.job_id, NEW.shift_id, NEW.projection_json, 'prepared', NEW.accepted_at);
  INSERT INTO product_label_attempts (credential_ownership, attempt_id, job_id, attempt_no, prepared_json, state)
  VALUES (
    NEW.credential_ownership, json_extract(NEW.acceptance_json, '$.preparedEvent.attemptId'), NEW.job_id, 1,
    json_extract(NEW.acceptance_json, '$.preparedEvent'), 'prepared'
  );
  INSERT INTO product_label_events (credential_ownership, event_id, job_id, sequence, event_json)
  VALUES (
    NEW.credential_ownership, json_extract(NEW.acceptance_json, '$.preparedEvent.eventId'), NEW.job_id, 1,
    json_extract(NEW.acceptance_json, '$.preparedEvent')
  );
  INSERT INTO product_label_outbox (credential_ownership, event_id, queued_at)
  VALUES (NEW.credential_ownership, json_extract(NEW.acceptance_json, '$.preparedEvent.eventId'), NEW.accepted_at);
END`;

// A printing shift's policy is frozen once it runs or has labels: a later
// bundle may close it, never change what it prints or unmake it.
// `allowPreviouslyAcceptedCodes` absent counts as false.
// The incoming row's policy; text that is not JSON is left to the column's
// own check.
const newPolicy = `CASE WHEN json_valid(NEW.validation_print_context) THEN json_extract(NEW.validation_print_context, '$.policy') END`;

const frozenPolicyDiffers = (frozen: string) => `(
      NEW.mode <> 'validation' OR NEW.status = 'planned'
      OR json_remove(${newPolicy}, '$.allowPreviouslyAcceptedCodes')
        IS NOT json_remove(${frozen}, '$.allowPreviouslyAcceptedCodes')
      OR COALESCE(json_extract(${newPolicy}, '$.allowPreviouslyAcceptedCodes'), 0)
        <> COALESCE(json_extract(${frozen}, '$.allowPreviouslyAcceptedCodes'), 0)
    )`;

const acceptedPolicy = (shift: string) =>
  `(SELECT json_extract(c.acceptance_json, '$.policy') FROM product_label_accept_commands c WHERE c.shift_id = ${shift} ORDER BY c.accepted_at LIMIT 1)`;

const storedPolicy = (row: string) =>
  `CASE WHEN ${row}.status <> 'planned' AND json_extract(${row}.validation_print_context, '$.policy.mode') = 'duplicate_dm'
    THEN json_extract(${row}.validation_print_context, '$.policy') END`;

const mirrorGuardInsert = `CREATE TRIGGER IF NOT EXISTS product_label_mirror_guard_insert
BEFORE INSERT ON shift_mirror
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_POLICY_FROZEN')
  FROM (
    SELECT COALESCE((SELECT ${storedPolicy("s")} FROM shift_mirror s WHERE s.id = NEW.id), ${acceptedPolicy("NEW.id")}) AS frozen
  ) f
  WHERE f.frozen IS NOT NULL AND ${frozenPolicyDiffers("f.frozen")};
END`;

const mirrorGuardUpdate = `CREATE TRIGGER IF NOT EXISTS product_label_mirror_guard_update
BEFORE UPDATE ON shift_mirror
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_POLICY_FROZEN')
  FROM (SELECT COALESCE(${storedPolicy("OLD")}, ${acceptedPolicy("OLD.id")}) AS frozen) f
  WHERE f.frozen IS NOT NULL AND ${frozenPolicyDiffers("f.frozen")};
END`;

const eventKind = "json_extract(NEW.event_json, '$.kind')";
const jobOf = (alias: string) =>
  `${alias}.credential_ownership = NEW.credential_ownership AND ${alias}.job_id = NEW.job_id`;

const eventCommandApply = `CREATE TRIGGER IF NOT EXISTS product_label_event_command_apply
AFTER INSERT ON product_label_event_commands
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_STALE')
  WHERE NOT EXISTS (
    SELECT 1 FROM product_label_jobs j
    WHERE ${jobOf("j")}
      AND json_extract(j.projection_json, '$.latestSequence') = NEW.expected_sequence
      AND json_extract(j.projection_json, '$.attemptId') = NEW.expected_attempt_id
  );
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_EVENT_INVALID')
  WHERE json_extract(NEW.event_json, '$.sequence') IS NOT NEW.expected_sequence + 1
    OR json_extract(NEW.event_json, '$.jobId') IS NOT NEW.job_id
    OR json_extract(NEW.event_json, '$.eventId') IS NOT NEW.event_id
    OR json_extract(NEW.projection_json, '$.latestSequence') IS NOT NEW.expected_sequence + 1;
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_OWNERSHIP_CONFLICT')
  FROM product_label_jobs j
  WHERE ${jobOf("j")} AND ${eventKind} IN ('prepared', 'sending')
    AND (
      j.ownership_conflict = 1
      OR (
        NOT EXISTS (
          SELECT 1 FROM validation_occurrences v
          WHERE v.shift_id = j.shift_id AND v.code_hash = json_extract(j.projection_json, '$.codeHash')
        )
        AND EXISTS (SELECT 1 FROM conflicts_mirror c WHERE c.code_hash = json_extract(j.projection_json, '$.codeHash'))
      )
      OR NOT EXISTS (
        SELECT 1 FROM station_processed_codes p
        WHERE p.shift_id = j.shift_id AND p.code_hash = json_extract(j.projection_json, '$.codeHash')
          AND p.scanned_at = json_extract(j.projection_json, '$.acceptedAt')
      )
    );
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_BUSY')
  WHERE ${eventKind} = 'prepared'
    AND EXISTS (
      SELECT 1 FROM product_label_jobs j
      WHERE j.credential_ownership = NEW.credential_ownership AND j.job_id <> NEW.job_id AND j.${unfinished}
    );
  INSERT INTO product_label_events (credential_ownership, event_id, job_id, sequence, event_json)
  VALUES (NEW.credential_ownership, NEW.event_id, NEW.job_id, json_extract(NEW.event_json, '$.sequence'), NEW.event_json);
  INSERT INTO product_label_attempts (credential_ownership, attempt_id, job_id, attempt_no, prepared_json, state)
  SELECT NEW.credential_ownership, json_extract(NEW.event_json, '$.attemptId'), NEW.job_id,
    json_extract(NEW.event_json, '$.attemptNo'), NEW.event_json, 'prepared'
  WHERE ${eventKind} = 'prepared';
  UPDATE product_label_attempts
  SET state = json_extract(NEW.projection_json, '$.attemptState'),
    verified_at = CASE WHEN ${eventKind} = 'verified' THEN json_extract(NEW.event_json, '$.occurredAt') ELSE verified_at END,
    verified_by = CASE WHEN ${eventKind} = 'verified' THEN json_extract(NEW.event_json, '$.operatorId') ELSE verified_by END
  WHERE credential_ownership = NEW.credential_ownership AND attempt_id = json_extract(NEW.event_json, '$.attemptId');
  UPDATE product_label_jobs
  SET projection_json = NEW.projection_json,
    status = json_extract(NEW.projection_json, '$.status'),
    updated_at = json_extract(NEW.event_json, '$.occurredAt')
  WHERE credential_ownership = NEW.credential_ownership AND job_id = NEW.job_id;
  INSERT INTO product_label_outbox (credential_ownership, event_id, queued_at)
  VALUES (NEW.credential_ownership, NEW.event_id, json_extract(NEW.event_json, '$.occurredAt'));
END`;

const policyField = (field: string) =>
  `json_extract(s.validation_print_context, '$.policy.${field}') IS json_extract(NEW.acceptance_json, '$.policy.${field}')`;

const acceptActiveGuard = `CREATE TRIGGER IF NOT EXISTS product_label_accept_active_guard
BEFORE INSERT ON product_label_accept_commands
WHEN NOT EXISTS (
  SELECT 1 FROM product_label_accept_commands c WHERE ${"c.credential_ownership = NEW.credential_ownership AND c.job_id = NEW.job_id"}
)
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_SHIFT_CLOSED')
  WHERE NOT EXISTS (
      SELECT 1 FROM shift_mirror s
      WHERE s.id = NEW.shift_id AND s.status = 'active'
        AND json_extract(s.validation_print_context, '$.policy.mode') = 'duplicate_dm'
        AND ${policyField("policyRevision")}
        AND ${policyField("snapshot.digest")}
        AND ${policyField("verification")}
        AND ${policyField("templateId")}
        AND COALESCE(json_extract(s.validation_print_context, '$.policy.allowPreviouslyAcceptedCodes'), 0)
          = COALESCE(json_extract(NEW.acceptance_json, '$.policy.allowPreviouslyAcceptedCodes'), 0)
    )
    OR EXISTS (SELECT 1 FROM shift_close_outbox o WHERE o.shift_id = NEW.shift_id);
END`;

const jobShift = `(SELECT j.shift_id FROM product_label_jobs j WHERE ${jobOf("j")})`;

const eventActiveGuard = `CREATE TRIGGER IF NOT EXISTS product_label_event_active_guard
BEFORE INSERT ON product_label_event_commands
WHEN ${eventKind} IN ('prepared', 'sending')
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_SHIFT_CLOSED')
  WHERE (
      NOT EXISTS (SELECT 1 FROM shift_mirror s WHERE s.id = ${jobShift} AND s.status = 'active')
      OR EXISTS (SELECT 1 FROM shift_close_outbox o WHERE o.shift_id = ${jobShift})
    )
    AND NOT (NEW.recovery = 1 AND EXISTS (SELECT 1 FROM product_label_jobs j WHERE ${jobOf("j")} AND j.${unfinished}));
END`;

const isDuplicateDmShift = (shift: string) =>
  `EXISTS (SELECT 1 FROM shift_mirror s WHERE s.id = ${shift} AND json_extract(s.validation_print_context, '$.policy.mode') = 'duplicate_dm')`;

const closeSnapshotGuard = `CREATE TRIGGER IF NOT EXISTS product_label_close_snapshot_guard
BEFORE INSERT ON shift_close_outbox
WHEN ${isDuplicateDmShift("NEW.shift_id")}
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_CLOSE_CHANGED')
  WHERE NEW.actual_qty IS NOT (SELECT COUNT(*) FROM station_processed_codes p WHERE p.shift_id = NEW.shift_id)
    OR NEW.planned_qty_snapshot IS NOT (SELECT s.planned_qty FROM shift_mirror s WHERE s.id = NEW.shift_id);
END`;

// The owner of the device: every credential the recovery row's owner held.
const sameDeviceOwnerBusy = `EXISTS (
    SELECT 1 FROM product_label_jobs j
    JOIN station_device_owners o ON o.credential_hash = j.credential_ownership
    JOIN station_device_recovery r ON r.id = 1 AND o.owner_json = r.owner_json
    WHERE j.${unfinished} AND NOT (j.credential_ownership = NEW.credential_ownership AND j.job_id = NEW.job_id)
  )`;

const durableOwnerGuard = `CREATE TRIGGER IF NOT EXISTS product_label_durable_owner_guard
BEFORE INSERT ON product_label_accept_commands
WHEN EXISTS (SELECT 1 FROM station_device_recovery WHERE id = 1)
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_OWNER_SEALED')
  WHERE NOT EXISTS (
    SELECT 1 FROM station_device_recovery r
    JOIN station_device_owners o ON o.credential_hash = r.active_hash AND o.owner_json = r.owner_json
    WHERE r.id = 1 AND r.phase = 'active' AND r.active_hash = NEW.credential_ownership
  );
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_BUSY') WHERE ${sameDeviceOwnerBusy};
END`;

const durableReprintGuard = `CREATE TRIGGER IF NOT EXISTS product_label_durable_reprint_guard
AFTER INSERT ON product_label_event_commands
WHEN ${eventKind} = 'prepared' AND EXISTS (SELECT 1 FROM station_device_recovery WHERE id = 1)
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_BUSY') WHERE ${sameDeviceOwnerBusy};
END`;

const publishHistory = (name: string, event: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
AFTER ${event} ON validation_history_publications
BEGIN
  DELETE FROM validation_code_history WHERE shift_id = NEW.shift_id;
  INSERT OR REPLACE INTO validation_code_history
    (shift_id, code_hash, kind, source_shift_id, shift_number, shift_status, scanned_at)
  SELECT NEW.shift_id, json_extract(i.value, '$.codeHash'), json_extract(i.value, '$.kind'),
    json_extract(i.value, '$.shiftId'), json_extract(i.value, '$.shiftNumber'),
    json_extract(i.value, '$.shiftStatus'), json_extract(i.value, '$.scannedAt')
  FROM json_each(NEW.items_json) i;
END`;

// The history rows of a publication come from its items and from the pages
// it names; the pages of the publication it replaces go with it.
const historyRowsFrom = (source: string) => `INSERT OR REPLACE INTO validation_code_history
    (shift_id, code_hash, kind, source_shift_id, shift_number, shift_status, scanned_at)
  SELECT NEW.shift_id, json_extract(i.value, '$.codeHash'), json_extract(i.value, '$.kind'),
    json_extract(i.value, '$.shiftId'), json_extract(i.value, '$.shiftNumber'),
    json_extract(i.value, '$.shiftStatus'), json_extract(i.value, '$.scannedAt')
  FROM ${source}`;

const publishHistoryPages = (name: string, event: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
AFTER ${event} ON validation_history_publications
BEGIN
  DELETE FROM validation_code_history WHERE shift_id = NEW.shift_id;
  ${historyRowsFrom("json_each(NEW.items_json) i")};
  ${historyRowsFrom("validation_history_pages p, json_each(p.items_json) i WHERE p.pass_id = NEW.pages_pass")};
  ${event === "UPDATE" ? "DELETE FROM validation_history_pages WHERE pass_id = OLD.pages_pass AND OLD.pages_pass IS NOT NEW.pages_pass;" : ""}
END`;

const occurrenceCodeRow =
  "code_hash = NEW.code_hash AND shift_id = NEW.shift_id AND scanned_at = NEW.scanned_at";
const thisOccurrence = "shift_id = NEW.shift_id AND code_hash = NEW.code_hash";

const occurrenceConflict = `CREATE TRIGGER IF NOT EXISTS validation_occurrence_conflict
AFTER UPDATE OF outcome ON validation_occurrences
WHEN NEW.outcome = 'conflict' AND OLD.outcome IS NOT 'conflict'
BEGIN
  UPDATE product_label_jobs SET ownership_conflict = 1
  WHERE credential_ownership IS NEW.credential_ownership AND shift_id = NEW.shift_id
    AND json_extract(projection_json, '$.codeHash') = NEW.code_hash
    AND json_extract(projection_json, '$.acceptedAt') = NEW.scanned_at;
  DELETE FROM codes_mirror WHERE ${occurrenceCodeRow};
END`;

const occurrenceReprocessed = `CREATE TRIGGER IF NOT EXISTS validation_occurrence_reprocessed
AFTER UPDATE OF outcome ON validation_occurrences
WHEN NEW.outcome = 'reprocessed' AND OLD.outcome IS NOT 'reprocessed'
BEGIN
  DELETE FROM codes_mirror WHERE ${occurrenceCodeRow};
  UPDATE validation_occurrences
  SET source_shift_id = (
    SELECT h.source_shift_id FROM validation_code_history h
    WHERE h.shift_id = NEW.shift_id AND h.code_hash = NEW.code_hash AND h.kind = 'original'
    ORDER BY h.source_shift_id LIMIT 1
  )
  WHERE ${thisOccurrence} AND source_shift_id IS NULL;
END`;

const occurrenceFirstAccepted = `CREATE TRIGGER IF NOT EXISTS validation_occurrence_first_accepted
AFTER UPDATE OF outcome ON validation_occurrences
WHEN NEW.outcome = 'first_accepted' AND OLD.outcome IS NOT 'first_accepted'
  AND NEW.ownership_released = 0 AND OLD.receipt_outcome IS NULL AND OLD.source_shift_id IS NOT NULL
BEGIN
  UPDATE validation_occurrences SET source_shift_id = NULL WHERE ${thisOccurrence};
  INSERT OR REPLACE INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at)
  SELECT c.code_hash, c.shift_id, c.gtin14, c.serial, c.accepted_at
  FROM product_label_accept_commands c
  WHERE c.credential_ownership IS NEW.credential_ownership AND c.shift_id = NEW.shift_id
    AND c.code_hash = NEW.code_hash AND c.accepted_at = NEW.scanned_at
  LIMIT 1;
END`;

const occurrenceReleased = `CREATE TRIGGER IF NOT EXISTS validation_occurrence_released
AFTER UPDATE OF ownership_released ON validation_occurrences
WHEN NEW.ownership_released = 1 AND OLD.ownership_released = 0
BEGIN
  DELETE FROM codes_mirror WHERE ${occurrenceCodeRow};
  UPDATE validation_occurrences SET source_shift_id = NULL WHERE ${thisOccurrence};
END`;

export const PRODUCT_LABEL_TABLES_SQL: Readonly<Record<number, string>> = {
  162: `CREATE TABLE IF NOT EXISTS product_label_accept_commands (
  credential_ownership TEXT NOT NULL,
  job_id TEXT NOT NULL,
  shift_id TEXT NOT NULL,
  terminal_id TEXT NOT NULL,
  operator_id TEXT NOT NULL,
  raw TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  gtin14 TEXT NOT NULL,
  serial TEXT NOT NULL,
  accepted_at TEXT NOT NULL,
  acceptance_json TEXT NOT NULL CONSTRAINT product_label_acceptance_json_check CHECK (${jsonObject("acceptance_json")}),
  command_digest TEXT NOT NULL,
  projection_json TEXT NOT NULL CONSTRAINT product_label_acceptance_projection_check CHECK (${jsonObject("projection_json")}),
  PRIMARY KEY (credential_ownership, job_id)
)`,
  163: `CREATE TABLE IF NOT EXISTS product_label_jobs (
  credential_ownership TEXT NOT NULL,
  job_id TEXT NOT NULL,
  shift_id TEXT NOT NULL,
  projection_json TEXT NOT NULL CHECK (${jsonObject("projection_json")}),
  status TEXT NOT NULL CONSTRAINT product_label_jobs_status_check
    CHECK (status IN ('prepared', 'sending', 'awaiting_verification', 'completed', 'attention')),
  ownership_conflict INTEGER NOT NULL DEFAULT 0 CHECK (ownership_conflict IN (0, 1)),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (credential_ownership, job_id),
  FOREIGN KEY (credential_ownership, job_id)
    REFERENCES product_label_accept_commands (credential_ownership, job_id) ON DELETE CASCADE
)`,
  164: `CREATE UNIQUE INDEX IF NOT EXISTS product_label_jobs_one_unresolved_owner_uq
  ON product_label_jobs (credential_ownership) WHERE ${unfinished}`,
  165: `CREATE INDEX IF NOT EXISTS product_label_jobs_owner_shift_idx ON product_label_jobs (credential_ownership, shift_id, updated_at)`,
  166: `CREATE TABLE IF NOT EXISTS product_label_attempts (
  credential_ownership TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  attempt_no INTEGER NOT NULL CHECK (attempt_no BETWEEN 1 AND ${MAX_COUNTER}),
  prepared_json TEXT NOT NULL CHECK (${jsonObject("prepared_json")}),
  state TEXT NOT NULL CHECK (state IN ('prepared', 'sending', 'sent', 'failed_before_send', 'delivery_unknown')),
  verified_at TEXT,
  verified_by TEXT,
  CHECK ((verified_at IS NULL) = (verified_by IS NULL)),
  PRIMARY KEY (credential_ownership, attempt_id),
  FOREIGN KEY (credential_ownership, job_id)
    REFERENCES product_label_jobs (credential_ownership, job_id) ON DELETE CASCADE
)`,
  167: `CREATE UNIQUE INDEX IF NOT EXISTS product_label_attempts_job_number_uq
  ON product_label_attempts (credential_ownership, job_id, attempt_no)`,
  168: `CREATE TABLE IF NOT EXISTS product_label_events (
  credential_ownership TEXT NOT NULL,
  event_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  sequence INTEGER NOT NULL CHECK (sequence BETWEEN 1 AND ${MAX_COUNTER}),
  event_json TEXT NOT NULL CHECK (${jsonObject("event_json")}),
  PRIMARY KEY (credential_ownership, event_id),
  FOREIGN KEY (credential_ownership, job_id)
    REFERENCES product_label_jobs (credential_ownership, job_id) ON DELETE CASCADE
)`,
  169: `CREATE UNIQUE INDEX IF NOT EXISTS product_label_events_job_sequence_uq
  ON product_label_events (credential_ownership, job_id, sequence)`,
  170: `CREATE TABLE IF NOT EXISTS product_label_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  credential_ownership TEXT NOT NULL,
  event_id TEXT NOT NULL,
  queued_at TEXT NOT NULL,
  FOREIGN KEY (credential_ownership, event_id)
    REFERENCES product_label_events (credential_ownership, event_id) ON DELETE CASCADE
)`,
  171: `CREATE UNIQUE INDEX IF NOT EXISTS product_label_outbox_event_uq ON product_label_outbox (credential_ownership, event_id)`,
  172: `CREATE INDEX IF NOT EXISTS product_label_outbox_owner_id_idx ON product_label_outbox (credential_ownership, id)`,
  173: acceptCommandApply,
  175: mirrorGuardInsert,
  176: mirrorGuardUpdate,
  177: `CREATE TABLE IF NOT EXISTS product_label_event_commands (
  credential_ownership TEXT NOT NULL,
  event_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  command_token TEXT NOT NULL,
  event_digest TEXT NOT NULL,
  expected_sequence INTEGER NOT NULL CHECK (expected_sequence BETWEEN 1 AND 9007199254740990),
  expected_attempt_id TEXT NOT NULL,
  event_json TEXT NOT NULL CHECK (${jsonObject("event_json")}),
  projection_json TEXT NOT NULL CHECK (${jsonObject("projection_json")}),
  PRIMARY KEY (credential_ownership, event_id),
  FOREIGN KEY (credential_ownership, job_id)
    REFERENCES product_label_jobs (credential_ownership, job_id) ON DELETE CASCADE
)`,
  178: `CREATE INDEX IF NOT EXISTS product_label_event_commands_owner_job_idx
  ON product_label_event_commands (credential_ownership, job_id)`,
  179: eventCommandApply,
  180: `CREATE TABLE IF NOT EXISTS product_label_receipts (
  credential_ownership TEXT NOT NULL,
  event_id TEXT NOT NULL,
  event_json TEXT NOT NULL,
  outcome TEXT NOT NULL,
  rejection_code TEXT,
  received_at TEXT NOT NULL,
  CHECK (
    (outcome = 'accepted' AND rejection_code IS NULL)
    OR (outcome = 'quarantined' AND rejection_code IN
      ('parent_missing', 'policy_mismatch', 'ownership_conflict', 'invalid_transition', 'sequence_gap', 'storage_invalid'))
  ),
  PRIMARY KEY (credential_ownership, event_id),
  FOREIGN KEY (credential_ownership, event_id)
    REFERENCES product_label_events (credential_ownership, event_id) ON DELETE CASCADE
)`,
  181: `CREATE INDEX IF NOT EXISTS product_label_receipts_owner_time_idx ON product_label_receipts (credential_ownership, received_at)`,
  182: `CREATE TRIGGER IF NOT EXISTS product_label_receipt_guard
BEFORE INSERT ON product_label_receipts
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_RECEIPT_MISMATCH')
  WHERE NOT EXISTS (
      SELECT 1 FROM product_label_events e
      WHERE e.credential_ownership = NEW.credential_ownership AND e.event_id = NEW.event_id AND e.event_json = NEW.event_json
    )
    OR EXISTS (
      SELECT 1 FROM product_label_receipts r
      WHERE r.credential_ownership = NEW.credential_ownership AND r.event_id = NEW.event_id
        AND (r.event_json IS NOT NEW.event_json OR r.outcome IS NOT NEW.outcome OR r.rejection_code IS NOT NEW.rejection_code)
    );
END`,
  183: `CREATE TRIGGER IF NOT EXISTS product_label_receipt_apply
AFTER INSERT ON product_label_receipts
BEGIN
  UPDATE product_label_jobs SET ownership_conflict = 1
  WHERE NEW.outcome = 'quarantined' AND NEW.rejection_code = 'ownership_conflict'
    AND credential_ownership = NEW.credential_ownership
    AND job_id = (
      SELECT e.job_id FROM product_label_events e
      WHERE e.credential_ownership = NEW.credential_ownership AND e.event_id = NEW.event_id
    );
  DELETE FROM product_label_outbox WHERE credential_ownership = NEW.credential_ownership AND event_id = NEW.event_id;
END`,
  184: acceptActiveGuard,
  185: `ALTER TABLE product_label_event_commands ADD COLUMN recovery INTEGER NOT NULL DEFAULT 0 CHECK (recovery IN (0, 1))`,
  186: eventActiveGuard,
  187: `CREATE TRIGGER IF NOT EXISTS product_label_shift_close_guard
BEFORE INSERT ON shift_close_outbox
BEGIN
  SELECT RAISE(ABORT, 'PRODUCT_LABEL_UNRESOLVED')
  WHERE EXISTS (SELECT 1 FROM product_label_jobs j WHERE j.shift_id = NEW.shift_id AND j.${unfinished});
END`,
  188: `CREATE TRIGGER IF NOT EXISTS product_label_shift_close_apply
AFTER INSERT ON shift_close_outbox
WHEN ${isDuplicateDmShift("NEW.shift_id")}
BEGIN
  UPDATE shift_mirror SET status = 'closed' WHERE id = NEW.shift_id;
END`,
  189: closeSnapshotGuard,
  194: durableOwnerGuard,
  195: durableReprintGuard,
  205: `CREATE TABLE IF NOT EXISTS validation_history_publications (
  shift_id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL,
  snapshot TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  items_json TEXT NOT NULL CHECK (json_valid(items_json))
)`,
  206: `CREATE TABLE IF NOT EXISTS validation_code_history (
  shift_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('original', 'reprocessing')),
  source_shift_id TEXT NOT NULL,
  shift_number TEXT,
  shift_status TEXT NOT NULL CHECK (shift_status IN ('planned', 'active', 'closed')),
  scanned_at TEXT,
  PRIMARY KEY (shift_id, code_hash, kind, source_shift_id)
)`,
  207: publishHistory("validation_history_publish_insert", "INSERT"),
  208: publishHistory("validation_history_publish_update", "UPDATE"),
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
  // Accept commands from before occurrences existed: a code whose row is
  // still in codes_mirror wins over one of the same shift and code, then the
  // newest; occurrences already there stay as they are.
  210: `INSERT OR IGNORE INTO validation_occurrences
  (shift_id, code_hash, scanned_at, credential_ownership, terminal_id, operator_id, source_shift_id, canonical_raw)
SELECT c.shift_id, c.code_hash, c.accepted_at, c.credential_ownership, c.terminal_id, c.operator_id, NULL,
  COALESCE(json_extract(c.acceptance_json, '$.canonicalRaw'), c.raw)
FROM product_label_accept_commands c
ORDER BY EXISTS (
    SELECT 1 FROM codes_mirror m WHERE m.code_hash = c.code_hash AND m.shift_id = c.shift_id AND m.scanned_at = c.accepted_at
  ) DESC, c.accepted_at DESC`,
  212: occurrenceConflict,
  213: "DROP TRIGGER product_label_accept_command_apply",
  214: acceptCommandApply,
  215: "DROP TRIGGER product_label_mirror_guard_insert",
  216: mirrorGuardInsert,
  217: "DROP TRIGGER product_label_mirror_guard_update",
  218: mirrorGuardUpdate,
  219: "DROP TRIGGER product_label_event_command_apply",
  220: eventCommandApply,
  221: "DROP TRIGGER product_label_close_snapshot_guard",
  222: closeSnapshotGuard,
  223: "DROP TRIGGER product_label_accept_active_guard",
  224: acceptActiveGuard,
  225: occurrenceReprocessed,
  226: occurrenceFirstAccepted,
  227: "DROP TRIGGER product_label_accept_command_apply",
  228: acceptCommandApply,
  229: "DROP TRIGGER product_label_accept_command_apply",
  230: acceptCommandApply,
  231: `ALTER TABLE validation_occurrences ADD COLUMN ownership_released INTEGER NOT NULL DEFAULT 0 CHECK (ownership_released IN (0, 1))`,
  234: "DROP TRIGGER validation_occurrence_first_accepted",
  235: occurrenceFirstAccepted,
  236: occurrenceReleased,
  238: `CREATE TRIGGER IF NOT EXISTS product_label_destination_retention
AFTER DELETE ON product_label_accept_commands
BEGIN
  DELETE FROM printer_destinations
  WHERE scope = OLD.credential_ownership AND purpose = 'duplicate' AND job_id = OLD.job_id;
END`,
  // A publication's items, one row per page of its download, written as the
  // pages come so that a long history is never held whole in the page's
  // memory or in one statement; the publication names its pages.
  329: "ALTER TABLE validation_history_publications ADD COLUMN pages_pass TEXT",
  330: `CREATE TABLE IF NOT EXISTS validation_history_pages (
  pass_id TEXT NOT NULL,
  page_no INTEGER NOT NULL,
  items_json TEXT NOT NULL CHECK (json_valid(items_json) AND json_type(items_json) = 'array'),
  PRIMARY KEY (pass_id, page_no)
)`,
  // A download cut short by the program's end leaves pages that no
  // publication names; no download runs yet when the schema is applied.
  331: `DELETE FROM validation_history_pages
WHERE pass_id NOT IN (SELECT pages_pass FROM validation_history_publications WHERE pages_pass IS NOT NULL)`,
  // The status exchange reads the undecided occurrences of every run.
  332: `CREATE INDEX IF NOT EXISTS validation_occurrences_pending_idx
ON validation_occurrences (shift_id, code_hash) WHERE outcome = 'pending'`,
  333: "DROP TRIGGER IF EXISTS validation_history_publish_insert",
  334: publishHistoryPages("validation_history_publish_insert", "INSERT"),
  335: "DROP TRIGGER IF EXISTS validation_history_publish_update",
  336: publishHistoryPages("validation_history_publish_update", "UPDATE"),
};
