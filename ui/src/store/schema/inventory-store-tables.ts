// The inventory store: snapshot codes, this station's terminal row, claims,
// events and their delivery queue, repack boxes, items, journals and label
// prints, conflicts and remote reprint requests. The interface writes one
// row (a snapshot page, a journal row, a print attempt or result) and the
// triggers here check it and apply every effect in the same statement, so a
// crash never leaves half an update. The receipt tables through which the
// server's answers enter are in the receipt module.
//
// Columns added later by ALTER statements stand last in their tables, as
// SQLite keeps them; each table's create lists only its first columns.
//
// Written for SQLite 3.40: no function or syntax of a later release.

const raise = (text: string, condition: string) => `  SELECT RAISE(ABORT, '${text}') WHERE ${condition};`;

const addColumn = (table: string, column: string) => `ALTER TABLE ${table} ADD COLUMN ${column}`;
const eventColumn = (column: string) => addColumn("inventory_scan_events_mirror", column);

// A trigger that a later statement of the same run drops again before any
// row is written: it never acts on the database, so it only has to be valid
// on its table and event. Each start makes it and drops it again.
export const supersededTrigger = (name: string, timing: string, table: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
${timing} INSERT ON ${table}
BEGIN
  SELECT 1;
END`;

// The row of `alias` belongs to the inventory snapshot of NEW.
const sameSnapshot = (alias: string) => `${alias}.inventory_id = NEW.inventory_id AND ${alias}.snapshot_id = NEW.snapshot_id`;
const sameBox = (alias: string) => `${sameSnapshot(alias)} AND ${alias}.box_id = NEW.box_id`;

// A text UUID: 36 characters with dashes at 9, 14, 19 and 24, hexadecimal
// otherwise (either case), version 1-8 and variant 8-b, or the nil or the
// all-"f" UUID.
const HEX = "[0-9a-f]";
const UUID_GLOB = [8, 4, 4, 4, 12].map((n) => HEX.repeat(n)).join("-");
const isUuidText = (value: string) => `(typeof(${value}) = 'text' AND length(${value}) = 36 AND (
      lower(${value}) IN ('00000000-0000-0000-0000-000000000000', 'ffffffff-ffff-ffff-ffff-ffffffffffff')
      OR (lower(${value}) GLOB '${UUID_GLOB}' AND substr(${value}, 15, 1) BETWEEN '1' AND '8'
        AND lower(substr(${value}, 20, 1)) IN ('8', '9', 'a', 'b'))
    ))`;

// The floor-task pointer, read for the ownership repair.
const POINTER = "(SELECT value FROM station_meta WHERE key = 'active_inventory_floor_task_v1')";
const pointerAt = (path: string) => `json_extract(${POINTER}, '${path}')`;
const POINTER_KEYS = "(SELECT COUNT(*) FROM json_each(" + POINTER + "))";
const pointerHasOnly = `NOT EXISTS (
      SELECT 1 FROM json_each(${POINTER}) k WHERE k.key NOT IN ('inventoryId', 'snapshotId', 'credentialOwnership', 'activationId')
    )`;
const POINTER_IS_VALID = `(json_valid(${POINTER}) AND json_type(${POINTER}) = 'object'
    AND ${isUuidText(pointerAt("$.inventoryId"))}
    AND ${isUuidText(pointerAt("$.snapshotId"))}
    AND json_type(${POINTER}, '$.credentialOwnership') = 'text'
    AND length(${pointerAt("$.credentialOwnership")}) = 64
    AND ${pointerAt("$.credentialOwnership")} NOT GLOB '*[^0-9a-f]*'
    AND ${pointerHasOnly}
    AND (
      (${POINTER_KEYS} = 3 AND json_type(${POINTER}, '$.activationId') IS NULL)
      OR (${POINTER_KEYS} = 4 AND json_type(${POINTER}, '$.activationId') = 'text' AND ${pointerAt("$.activationId")} <> '')
    ))`;

const STAGED_COLUMNS = [
  "staged_snapshot_id",
  "staged_snapshot_revision",
  "staged_combined_digest",
  "staged_code_count",
  "staged_manifest_json",
  "staged_next_cursor",
  "staged_verified_digest",
  "staged_snapshot_fixed_at",
  "staged_content_digest",
  "staged_verified_content_digest",
  "staged_last_page_digest",
  "staged_page_json",
];

// The first audit of events from before the commit state: an event stands
// when the outbox holds its row with every field of the event, and its
// results agree with its verdict.
const payloadField = (path: string, column: string) =>
  `json_type(o.payload_json, '${path}') IS NOT NULL AND json_extract(o.payload_json, '${path}') IS e.${column}`;
const OUTBOX_HOLDS_EVENT = `EXISTS (
      SELECT 1 FROM inventory_outbox o
      WHERE o.inventory_id = e.inventory_id AND o.snapshot_id = e.snapshot_id AND o.event_id = e.event_id
        AND o.device_sequence = e.device_sequence AND json_valid(o.payload_json)
        AND ${[
          ["$.eventId", "event_id"],
          ["$.deviceSequence", "device_sequence"],
          ["$.operatorId", "operator_id"],
          ["$.scannedAt", "scanned_at"],
          ["$.kind", "kind"],
          ["$.normalizedIdentity", "normalized_identity"],
          ["$.codeHash", "code_hash"],
          ["$.canonicalRaw", "raw_payload"],
          ["$.activeProductionDate", "active_production_date"],
          ["$.localVerdict", "local_verdict"],
        ]
          .map(([path, column]) => payloadField(path!, column!))
          .join("\n        AND ")}
    )`;
const ownedBy = (alias: string, event: string) =>
  `${alias}.inventory_id = ${event}.inventory_id AND ${alias}.snapshot_id = ${event}.snapshot_id AND ${alias}.first_accepted_event_id = ${event}.event_id`;
const RESULTS_AGREE = `CASE
      WHEN e.local_verdict IN ('expected', 'protected', 'known-ineligible')
        THEN EXISTS (SELECT 1 FROM inventory_code_results_mirror r WHERE ${ownedBy("r", "e")} AND r.origin_classification = e.local_verdict)
      WHEN e.local_verdict IN ('unknown', 'duplicate')
        THEN NOT EXISTS (SELECT 1 FROM inventory_code_results_mirror r WHERE ${ownedBy("r", "e")})
      ELSE 0
    END`;

// The origin class of a snapshot code.
const originOf = (c: string) =>
  `CASE WHEN ${c}.source_state = 'MOVING_BY_UD' OR ${c}.protected = 1 THEN 'protected' WHEN ${c}.expected = 1 THEN 'expected' ELSE 'known-ineligible' END`;

// The recursive audit of events not audited yet. An item event stands when
// it owns exactly one result that matches it; a known-box event when its
// box is a box of the active snapshot with children, every result it owns
// is a matching child, and every child is won by it or by an earlier event
// that scanned that item or that box consistently. A box event that leans
// on a winner whose own event fails, fails too, until nothing changes.
const boxChildren = (b: string, c = "c") => `SELECT 1 FROM inventory_snapshot_codes_mirror ${c}
        JOIN inventory_task_mirror t ON t.inventory_id = ${b}.inventory_id AND t.active_snapshot_id = ${b}.snapshot_id
        WHERE ${c}.snapshot_id = ${b}.snapshot_id AND ${c}.parent_sscc = substr(${b}.normalized_identity, 11)`;
const matchesEvent = (r: string, e: string) =>
  `${r}.winning_device_id = ${e}.device_id AND ${r}.winning_scanned_at = ${e}.scanned_at AND ${r}.observed_production_date IS ${e}.active_production_date`;
const earlier = (w: string, e: string) =>
  `(${w}.device_sequence < ${e}.device_sequence OR (${w}.device_sequence = ${e}.device_sequence AND (${w}.device_id < ${e}.device_id OR (${w}.device_id = ${e}.device_id AND ${w}.event_id < ${e}.event_id))))`;
const CANDIDATE = "a.legacy_audit_version = 0 AND a.commit_state IN ('committed', 'failed')";
const ITEM_STANDS = `a.commit_state = 'committed' AND a.kind = 'item' AND a.local_verdict IN ('expected', 'protected', 'known-ineligible')
        AND a.code_hash IS NOT NULL
        AND (SELECT COUNT(*) FROM inventory_code_results_mirror r WHERE ${ownedBy("r", "a")}) = 1
        AND EXISTS (
          SELECT 1 FROM inventory_code_results_mirror r
          WHERE ${ownedBy("r", "a")} AND r.code_hash = a.code_hash AND ${matchesEvent("r", "a")}
            AND r.classification = a.local_verdict AND r.origin_classification = a.local_verdict
        )`;
const BOX_STANDS = `a.commit_state = 'committed' AND a.kind = 'known_box' AND a.normalized_identity LIKE 'known_box:%'
        AND EXISTS (${boxChildren("a")})
        AND EXISTS (SELECT 1 FROM inventory_code_results_mirror r WHERE ${ownedBy("r", "a")} AND r.origin_classification = a.local_verdict)
        AND NOT EXISTS (
          SELECT 1 FROM inventory_code_results_mirror r
          WHERE ${ownedBy("r", "a")} AND NOT (
            ${matchesEvent("r", "a")}
            AND EXISTS (${boxChildren("a")} AND c.code_hash = r.code_hash AND r.origin_classification = ${originOf("c")} AND r.classification = ${originOf("c")})
          )
        )
        AND NOT EXISTS (
          ${boxChildren("a", "ch")}
          AND NOT EXISTS (
            SELECT 1 FROM inventory_code_results_mirror r
            JOIN inventory_scan_events_mirror w ON w.inventory_id = r.inventory_id AND w.snapshot_id = r.snapshot_id AND w.event_id = r.first_accepted_event_id
            WHERE r.inventory_id = a.inventory_id AND r.snapshot_id = a.snapshot_id AND r.code_hash = ch.code_hash
              AND r.winning_device_id = w.device_id AND r.winning_scanned_at = w.scanned_at
              AND (w.event_id = a.event_id OR (
                w.commit_state = 'committed' AND ${earlier("w", "a")}
                AND ((w.kind = 'item' AND w.code_hash = ch.code_hash) OR (w.kind = 'known_box' AND w.normalized_identity = a.normalized_identity))
              ))
          )
        )`;
const RECURSIVE_AUDIT = `WITH RECURSIVE
  failing (inventory_id, snapshot_id, event_id) AS (
    SELECT a.inventory_id, a.snapshot_id, a.event_id FROM inventory_scan_events_mirror a
    WHERE ${CANDIDATE} AND NOT ((${ITEM_STANDS}) OR (${BOX_STANDS}))
    UNION
    SELECT b.inventory_id, b.snapshot_id, b.event_id
    FROM failing f
    JOIN inventory_code_results_mirror r ON r.inventory_id = f.inventory_id AND r.snapshot_id = f.snapshot_id AND r.first_accepted_event_id = f.event_id
    JOIN inventory_scan_events_mirror b ON b.inventory_id = r.inventory_id AND b.snapshot_id = r.snapshot_id AND b.kind = 'known_box'
    JOIN inventory_snapshot_codes_mirror c ON c.snapshot_id = b.snapshot_id AND c.code_hash = r.code_hash AND c.parent_sscc = substr(b.normalized_identity, 11)
    WHERE b.legacy_audit_version = 0 AND b.commit_state IN ('committed', 'failed') AND b.event_id <> f.event_id
  )
UPDATE inventory_scan_events_mirror AS a SET
  commit_state = CASE WHEN EXISTS (
      SELECT 1 FROM failing f WHERE f.inventory_id = a.inventory_id AND f.snapshot_id = a.snapshot_id AND f.event_id = a.event_id
    ) THEN 'failed' ELSE 'committed' END,
  legacy_audit_version = 1
WHERE ${CANDIDATE}`;

const resultsOfFailedEvents = (audited: string) => `DELETE FROM inventory_code_results_mirror
WHERE EXISTS (
  SELECT 1 FROM inventory_scan_events_mirror e
  WHERE ${ownedBy("inventory_code_results_mirror", "e")} AND e.commit_state = 'failed'${audited}
)`;

// The journal row's own event, taken as a check-mode scan's would be.
const journalEvent = `  INSERT INTO inventory_scan_events_mirror (
    inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind, normalized_identity,
    code_hash, raw_payload, active_production_date, local_verdict, commit_state, legacy_audit_version
  ) VALUES (
    NEW.inventory_id, NEW.snapshot_id, NEW.event_id, NEW.device_id, NEW.device_sequence, NEW.operator_id, NEW.occurred_at, NEW.event_kind,
    NEW.normalized_identity, NEW.code_hash, NEW.canonical_raw, NEW.active_production_date, NEW.local_verdict, 'committed', 1
  );`;

const boxIsOwnedOpen = "state = 'open' AND owner_device_id = NEW.device_id";
const ITEMS_IN_BOX = `SELECT 1 FROM inventory_repack_items_mirror i WHERE ${sameBox("i")} AND i.removed_at IS NULL`;
const boxKey = `inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND box_id = NEW.box_id`;

const APPLY_JOURNAL = `CREATE TRIGGER IF NOT EXISTS inventory_repack_apply_journal_v1
AFTER INSERT ON inventory_repack_journal
BEGIN
${journalEvent}
  INSERT INTO inventory_code_results_mirror (
    inventory_id, snapshot_id, code_hash, first_accepted_event_id, winning_device_id, winning_scanned_at,
    observed_production_date, classification, origin_classification, updated_at
  )
  SELECT NEW.inventory_id, NEW.snapshot_id, NEW.code_hash, NEW.event_id, NEW.device_id, NEW.occurred_at,
    NEW.active_production_date, v.class, v.class, NEW.occurred_at
  FROM (SELECT CASE NEW.local_verdict WHEN 'known-ineligible' THEN 'ineligible' ELSE NEW.local_verdict END AS class) v
  WHERE NEW.event_kind = 'item' AND NEW.code_hash IS NOT NULL
    AND NEW.local_verdict IN ('expected', 'protected', 'known-ineligible', 'unknown')
  ON CONFLICT (inventory_id, snapshot_id, code_hash) DO NOTHING;
  INSERT INTO inventory_repack_boxes_mirror (
    inventory_id, snapshot_id, box_id, old_sscc_context, new_sscc, owner_device_id, capacity, production_date,
    state, print_state, print_attempt_count, opened_at, updated_at, opened_event_id
  )
  SELECT NEW.inventory_id, NEW.snapshot_id, NEW.box_id, NEW.old_sscc, NEW.new_sscc, NEW.device_id, NEW.capacity, NEW.production_date,
    'open', 'not_ready', 0, NEW.occurred_at, NEW.occurred_at, NEW.event_id
  WHERE NEW.action = 'open-box';
  UPDATE inventory_terminal_state SET source_parent_sscc = NEW.old_sscc, open_repack_box_id = NEW.box_id
  WHERE NEW.action = 'open-box' AND inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND device_id = NEW.device_id;
  INSERT INTO inventory_repack_items_mirror (
    inventory_id, snapshot_id, item_id, box_id, code_hash, production_date, added_at, source_event_id, position, source_parent_mismatch
  )
  SELECT NEW.inventory_id, NEW.snapshot_id, NEW.item_id, NEW.box_id, NEW.code_hash,
    COALESCE(NEW.production_date, NEW.active_production_date), NEW.occurred_at, NEW.event_id, NEW.position, NEW.source_parent_mismatch
  WHERE NEW.action = 'add-item' AND EXISTS (
    SELECT 1 FROM inventory_code_results_mirror r
    WHERE ${sameSnapshot("r")} AND r.code_hash = NEW.code_hash AND r.classification = 'expected' AND r.winning_device_id = NEW.device_id
  );
  UPDATE inventory_repack_items_mirror SET removed_at = NEW.occurred_at
  WHERE ${boxKey} AND removed_at IS NULL
    AND ((NEW.action = 'remove-last' AND item_id = NEW.item_id) OR NEW.action = 'clear-box');
  UPDATE inventory_repack_boxes_mirror SET
    state = 'closed', print_state = 'pending', closed_at = NEW.occurred_at, closed_event_id = NEW.event_id, updated_at = NEW.occurred_at
  WHERE ${boxKey} AND ${boxIsOwnedOpen}
    AND (NEW.action = 'close-incomplete' OR (NEW.action = 'add-item' AND NEW.close_box = 1));
  UPDATE inventory_repack_boxes_mirror SET production_date = NEW.production_date, updated_at = NEW.occurred_at
  WHERE NEW.action = 'change-date' AND ${boxKey} AND ${boxIsOwnedOpen}
    AND NOT EXISTS (${ITEMS_IN_BOX});
  UPDATE inventory_terminal_state SET active_production_date = NEW.production_date
  WHERE NEW.action = 'change-date' AND inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND device_id = NEW.device_id;
  INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at)
  VALUES (NEW.inventory_id, NEW.snapshot_id, NEW.event_id, NEW.device_sequence, NEW.payload_json, NEW.occurred_at);
END`;

// A box lost to another station's claim returns to an empty open box of
// its owner, as long as no label was ever started for it.
const RESOLVABLE_BOX = `SELECT 1 FROM inventory_repack_boxes_mirror b
    WHERE ${sameBox("b")} AND b.owner_device_id = NEW.device_id AND b.state = 'invalidated' AND b.invalidation_source = 'claim_lost'
      AND b.print_attempt_count = 0 AND b.printed_at IS NULL
      AND NOT EXISTS (SELECT 1 FROM inventory_repack_print_attempts p WHERE ${sameBox("p")})`;
const RESOLVE_CONFLICT = `CREATE TRIGGER IF NOT EXISTS inventory_repack_resolve_conflict_v2
AFTER INSERT ON inventory_repack_journal
WHEN NEW.action = 'resolve-conflict'
BEGIN
${raise("inventory repack conflict resolution rejected", `NOT EXISTS (${RESOLVABLE_BOX})`)}
  UPDATE inventory_conflicts_mirror SET state = 'resolved'
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND state = 'open'
    AND losing_event_id IN (SELECT i.source_event_id FROM inventory_repack_items_mirror i WHERE ${sameBox("i")});
  UPDATE inventory_repack_items_mirror SET removed_at = NEW.occurred_at WHERE ${boxKey} AND removed_at IS NULL;
  UPDATE inventory_repack_boxes_mirror SET
    state = 'open', print_state = 'not_ready', print_attempt_count = 0, print_error_code = NULL,
    closed_at = NULL, closed_event_id = NULL, printed_at = NULL, invalidated_at = NULL, invalidation_source = NULL,
    updated_at = NEW.occurred_at
  WHERE ${boxKey};
END`;

const CLAIM_PRINT = `CREATE TRIGGER IF NOT EXISTS inventory_repack_claim_print_v2
AFTER INSERT ON inventory_repack_print_attempts
BEGIN
${raise(
  "inventory print claim rejected",
  `NEW.kind = 'initial' AND NOT EXISTS (
    SELECT 1 FROM inventory_repack_boxes_mirror b WHERE ${sameBox("b")} AND b.state = 'closed' AND b.print_state IN ('pending', 'failed')
  )`,
)}
${raise(
  "inventory reprint claim rejected",
  `NEW.kind = 'reprint' AND NOT EXISTS (
    SELECT 1 FROM inventory_repack_boxes_mirror b WHERE ${sameBox("b")} AND b.state = 'closed' AND b.print_state = 'printed'
  )`,
)}
  UPDATE inventory_repack_boxes_mirror SET
    print_state = CASE WHEN NEW.kind = 'initial' THEN 'printing' ELSE print_state END,
    print_attempt_count = NEW.attempt_number, print_error_code = NULL, updated_at = NEW.attempted_at
  WHERE ${boxKey};
END`;

// A finished print attempt: the attempt, the box, the terminal's open box,
// and the outcome's own event with its outbox row, in one statement. The
// first form left the event at the default audit version 0, which the
// start-up repair of unaudited events turned 'pending' at every start; the
// replacement writes it committed and audited, as every journal event is.
const applyPrint = (create: string, eventAudit: { columns: string; values: string }) => `${create} inventory_repack_apply_print_v2
AFTER INSERT ON inventory_repack_print_journal
BEGIN
${raise(
  "inventory print finalization rejected",
  `NOT EXISTS (
    SELECT 1 FROM inventory_repack_print_attempts p
    WHERE ${sameBox("p")} AND p.attempt_id = NEW.attempt_id AND p.kind = NEW.kind AND p.attempt_number = NEW.attempt_number AND p.state = 'printing'
  )`,
)}
  UPDATE inventory_repack_print_attempts SET
    state = NEW.result, error_code = NEW.error_code, completed_at = NEW.completed_at, event_id = NEW.event_id
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND attempt_id = NEW.attempt_id;
${raise(
  "inventory print box finalization rejected",
  `NEW.kind = 'initial' AND NOT EXISTS (
    SELECT 1 FROM inventory_repack_boxes_mirror b WHERE ${sameBox("b")} AND b.state = 'closed' AND b.print_state = 'printing'
  )`,
)}
${raise(
  "inventory reprint box finalization rejected",
  `NEW.kind = 'reprint' AND NOT EXISTS (
    SELECT 1 FROM inventory_repack_boxes_mirror b WHERE ${sameBox("b")} AND b.state = 'closed' AND b.print_state = 'printed'
  )`,
)}
  UPDATE inventory_repack_boxes_mirror SET
    print_state = NEW.result, print_error_code = NEW.error_code,
    printed_at = CASE WHEN NEW.result = 'printed' THEN NEW.completed_at ELSE printed_at END, updated_at = NEW.completed_at
  WHERE NEW.kind = 'initial' AND ${boxKey};
  UPDATE inventory_repack_boxes_mirror SET print_attempt_count = NEW.attempt_number, print_error_code = NEW.error_code, updated_at = NEW.completed_at
  WHERE NEW.kind = 'reprint' AND ${boxKey};
  UPDATE inventory_terminal_state SET open_repack_box_id = NULL
  WHERE NEW.kind = 'initial' AND NEW.result = 'printed' AND inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id
    AND device_id = NEW.device_id AND open_repack_box_id = NEW.box_id;
  INSERT INTO inventory_scan_events_mirror (
    inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind, normalized_identity,
    code_hash, raw_payload, active_production_date, local_verdict${eventAudit.columns}
  ) VALUES (
    NEW.inventory_id, NEW.snapshot_id, NEW.event_id, NEW.device_id, NEW.device_sequence, NEW.operator_id,
    json_extract(NEW.payload_json, '$.scannedAt'), 'repack_action', json_extract(NEW.payload_json, '$.normalizedIdentity'),
    NULL, NULL, json_extract(NEW.payload_json, '$.activeProductionDate'), 'repack-action'${eventAudit.values}
  );
  INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at)
  VALUES (NEW.inventory_id, NEW.snapshot_id, NEW.event_id, NEW.device_sequence, NEW.payload_json, json_extract(NEW.payload_json, '$.scannedAt'));
END`;

const APPLY_PRINT_AUDITED = applyPrint("CREATE TRIGGER", { columns: ", commit_state, legacy_audit_version", values: ", 'committed', 1" });

// Print outcomes the first form stored unaudited: their outbox row was
// written in the same statement, so they are committed.
const AUDIT_PRINT_EVENTS = `UPDATE inventory_scan_events_mirror SET commit_state = 'committed', legacy_audit_version = 1
WHERE legacy_audit_version = 0 AND kind = 'repack_action' AND commit_state IN ('pending', 'committed')
  AND EXISTS (
    SELECT 1 FROM inventory_repack_print_journal j
    WHERE j.inventory_id = inventory_scan_events_mirror.inventory_id AND j.snapshot_id = inventory_scan_events_mirror.snapshot_id
      AND j.event_id = inventory_scan_events_mirror.event_id
  )`;

const ACCEPT_PAGE = `CREATE TRIGGER inventory_task_mirror_accept_page
AFTER UPDATE OF staged_page_json ON inventory_task_mirror
WHEN NEW.staged_page_json IS NOT NULL AND NEW.staged_last_page_digest IS NOT NULL
  AND NEW.staged_last_page_digest <> COALESCE(OLD.staged_last_page_digest, '')
BEGIN
  INSERT INTO inventory_snapshot_codes_mirror (
    snapshot_id, code_hash, canonical_raw, gtin14, serial, source_status, source_state, source_production_date, parent_sscc, expected, protected
  )
  SELECT NEW.staged_snapshot_id, json_extract(e.value, '$.codeHash'), json_extract(e.value, '$.canonicalRaw'),
    json_extract(e.value, '$.gtin14'), json_extract(e.value, '$.serial'), json_extract(e.value, '$.sourceStatus'),
    json_extract(e.value, '$.sourceState'), json_extract(e.value, '$.sourceProductionDate'), json_extract(e.value, '$.parentSscc'),
    json_extract(e.value, '$.expected'), json_extract(e.value, '$.protected')
  FROM json_each(NEW.staged_page_json) e
  WHERE 1
  ON CONFLICT (snapshot_id, code_hash) DO NOTHING;
END`;

const RESET_SNAPSHOT = `CREATE TRIGGER inventory_task_mirror_reset_snapshot
AFTER UPDATE OF staged_reset_snapshot_id ON inventory_task_mirror
WHEN NEW.staged_reset_snapshot_id IS NOT NULL
BEGIN
  DELETE FROM inventory_snapshot_codes_mirror
  WHERE snapshot_id = NEW.staged_reset_snapshot_id AND NEW.staged_reset_snapshot_id IS NOT NEW.active_snapshot_id;
END`;

export const INVENTORY_STORE_TABLES_SQL: Readonly<Record<number, string>> = {
  46: `CREATE TABLE IF NOT EXISTS inventory_snapshot_codes_mirror (
  snapshot_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  canonical_raw TEXT NOT NULL,
  gtin14 TEXT NOT NULL,
  serial TEXT NOT NULL,
  source_status TEXT NOT NULL,
  source_state TEXT,
  source_production_date TEXT,
  parent_sscc TEXT,
  expected INTEGER NOT NULL,
  protected INTEGER NOT NULL,
  PRIMARY KEY (snapshot_id, code_hash)
)`,
  47: `CREATE INDEX IF NOT EXISTS inventory_snapshot_codes_mirror_parent_sscc_idx
ON inventory_snapshot_codes_mirror (snapshot_id, parent_sscc)`,
  48: `CREATE INDEX IF NOT EXISTS inventory_snapshot_codes_mirror_expected_date_idx
ON inventory_snapshot_codes_mirror (snapshot_id, expected, source_production_date)`,
  49: `CREATE TABLE IF NOT EXISTS inventory_terminal_state (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  operator_id TEXT,
  active_production_date TEXT,
  source_parent_sscc TEXT,
  open_repack_box_id TEXT,
  next_device_sequence INTEGER NOT NULL DEFAULT 1,
  progress_cursor TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (inventory_id, snapshot_id, device_id)
)`,
  50: `CREATE TABLE IF NOT EXISTS inventory_code_results_mirror (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  first_accepted_event_id TEXT NOT NULL,
  winning_device_id TEXT NOT NULL,
  winning_scanned_at TEXT NOT NULL,
  observed_production_date TEXT,
  classification TEXT NOT NULL,
  origin_classification TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (inventory_id, snapshot_id, code_hash)
)`,
  51: `CREATE TABLE IF NOT EXISTS inventory_scan_events_mirror (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_sequence INTEGER NOT NULL,
  operator_id TEXT NOT NULL,
  scanned_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  normalized_identity TEXT NOT NULL,
  code_hash TEXT,
  raw_payload TEXT,
  active_production_date TEXT,
  local_verdict TEXT NOT NULL,
  PRIMARY KEY (inventory_id, snapshot_id, event_id)
)`,
  52: `CREATE UNIQUE INDEX IF NOT EXISTS inventory_scan_events_mirror_device_sequence_uq
ON inventory_scan_events_mirror (inventory_id, snapshot_id, device_id, device_sequence)`,
  53: `CREATE TABLE IF NOT EXISTS inventory_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  device_sequence INTEGER NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL
)`,
  54: `CREATE UNIQUE INDEX IF NOT EXISTS inventory_outbox_event_uq ON inventory_outbox (inventory_id, snapshot_id, event_id)`,
  55: `CREATE INDEX IF NOT EXISTS inventory_outbox_sequence_idx ON inventory_outbox (inventory_id, snapshot_id, device_sequence)`,
  56: `CREATE TABLE IF NOT EXISTS inventory_repack_boxes_mirror (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  box_id TEXT NOT NULL,
  old_sscc_context TEXT,
  new_sscc TEXT NOT NULL,
  owner_device_id TEXT NOT NULL,
  capacity INTEGER NOT NULL,
  production_date TEXT NOT NULL,
  state TEXT NOT NULL,
  print_state TEXT NOT NULL,
  print_attempt_count INTEGER NOT NULL DEFAULT 0,
  print_error_code TEXT,
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  invalidated_at TEXT,
  printed_at TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (inventory_id, snapshot_id, box_id)
)`,
  57: `CREATE INDEX IF NOT EXISTS inventory_repack_boxes_mirror_owner_state_idx
ON inventory_repack_boxes_mirror (inventory_id, snapshot_id, owner_device_id, state)`,
  58: `CREATE TABLE IF NOT EXISTS inventory_repack_items_mirror (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  box_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  production_date TEXT NOT NULL,
  added_at TEXT NOT NULL,
  removed_at TEXT,
  PRIMARY KEY (inventory_id, snapshot_id, item_id)
)`,
  59: `CREATE INDEX IF NOT EXISTS inventory_repack_items_mirror_box_active_idx
ON inventory_repack_items_mirror (inventory_id, snapshot_id, box_id, removed_at)`,
  60: `CREATE TABLE IF NOT EXISTS inventory_conflicts_mirror (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  conflict_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  losing_event_id TEXT,
  winning_event_id TEXT NOT NULL,
  winning_device_id TEXT NOT NULL,
  winning_scanned_at TEXT NOT NULL,
  detected_at TEXT NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY (inventory_id, snapshot_id, conflict_id)
)`,
  61: `CREATE INDEX IF NOT EXISTS inventory_conflicts_mirror_state_idx
ON inventory_conflicts_mirror (inventory_id, snapshot_id, state, detected_at)`,
  69: `DROP TRIGGER IF EXISTS inventory_task_mirror_accept_page`,
  70: ACCEPT_PAGE,
  72: `DROP TRIGGER IF EXISTS inventory_task_mirror_reset_snapshot`,
  73: RESET_SNAPSHOT,
  // Rows without an owner take it from the floor-task pointer when that
  // pointer is well formed and names this inventory and one of its
  // snapshots.
  75: `UPDATE inventory_task_mirror SET credential_ownership = ${pointerAt("$.credentialOwnership")}
WHERE credential_ownership IS NULL
  AND ${POINTER_IS_VALID}
  AND ${pointerAt("$.inventoryId")} = inventory_id
  AND ${pointerAt("$.snapshotId")} IN (active_snapshot_id, staged_snapshot_id)`,
  // A staged snapshot nobody owns is dropped: the reset trigger deletes
  // its codes, and the download starts again.
  76: `UPDATE inventory_task_mirror SET
  staged_reset_snapshot_id = staged_snapshot_id,
  ${STAGED_COLUMNS.map((c) => `${c} = NULL`).join(",\n  ")},
  staging_generation = staging_generation + 1
WHERE credential_ownership IS NULL AND staged_snapshot_id IS NOT NULL AND staged_snapshot_id IS NOT active_snapshot_id`,
  77: eventColumn("commit_state TEXT NOT NULL DEFAULT 'committed'"),
  78: `UPDATE inventory_scan_events_mirror AS e SET commit_state = CASE
    WHEN ${OUTBOX_HOLDS_EVENT}
    AND ${RESULTS_AGREE}
    THEN 'committed' ELSE 'failed' END
WHERE e.commit_state IN ('committed', 'failed')`,
  79: resultsOfFailedEvents(""),
  80: eventColumn("legacy_audit_version INTEGER NOT NULL DEFAULT 0"),
  81: RECURSIVE_AUDIT,
  82: resultsOfFailedEvents(" AND e.legacy_audit_version = 1"),
  // Every start: an event no audit has seen is checked again by the engine.
  83: `UPDATE inventory_scan_events_mirror SET commit_state = 'pending' WHERE legacy_audit_version = 0 AND commit_state = 'committed'`,
  84: eventColumn("duplicate_winner_code_hash TEXT"),
  85: eventColumn("duplicate_winner_event_id TEXT"),
  86: eventColumn("duplicate_winner_device_id TEXT"),
  87: eventColumn("duplicate_winner_scanned_at TEXT"),
  88: eventColumn("authoritative_verdict TEXT"),
  89: eventColumn("server_reason_code TEXT"),
  90: eventColumn("server_result_revision INTEGER"),
  91: eventColumn("server_winner_code_hash TEXT"),
  92: eventColumn("server_winner_event_id TEXT"),
  93: eventColumn("server_winner_device_id TEXT"),
  94: eventColumn("server_winner_scanned_at TEXT"),
  95: addColumn("inventory_terminal_state", "progress_result_revision INTEGER NOT NULL DEFAULT 0"),
  116: addColumn("inventory_repack_boxes_mirror", "opened_event_id TEXT NOT NULL DEFAULT ''"),
  117: addColumn("inventory_repack_boxes_mirror", "closed_event_id TEXT"),
  118: addColumn("inventory_repack_items_mirror", "source_event_id TEXT NOT NULL DEFAULT ''"),
  119: addColumn("inventory_repack_items_mirror", "position INTEGER NOT NULL DEFAULT 1"),
  120: addColumn("inventory_repack_items_mirror", "source_parent_mismatch INTEGER NOT NULL DEFAULT 0"),
  121: `CREATE TABLE IF NOT EXISTS inventory_repack_journal (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_sequence INTEGER NOT NULL,
  operator_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  event_kind TEXT NOT NULL,
  normalized_identity TEXT NOT NULL,
  code_hash TEXT,
  canonical_raw TEXT,
  active_production_date TEXT,
  local_verdict TEXT NOT NULL,
  action TEXT NOT NULL,
  box_id TEXT NOT NULL,
  item_id TEXT,
  old_sscc TEXT,
  new_sscc TEXT,
  capacity INTEGER,
  production_date TEXT,
  position INTEGER,
  close_box INTEGER NOT NULL DEFAULT 0,
  source_parent_mismatch INTEGER NOT NULL DEFAULT 0,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  PRIMARY KEY (inventory_id, snapshot_id, event_id)
)`,
  122: `CREATE UNIQUE INDEX IF NOT EXISTS inventory_repack_journal_device_sequence_uq
ON inventory_repack_journal (inventory_id, snapshot_id, device_id, device_sequence)`,
  123: APPLY_JOURNAL,
  // The table and its two indexes are one text: a table from an earlier
  // start always has them.
  128: `CREATE TABLE IF NOT EXISTS inventory_repack_print_attempts (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  box_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('initial', 'reprint')),
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  state TEXT NOT NULL CHECK (state IN ('printing', 'printed', 'failed')),
  error_code TEXT,
  attempted_at TEXT NOT NULL,
  completed_at TEXT,
  event_id TEXT,
  PRIMARY KEY (inventory_id, snapshot_id, attempt_id),
  UNIQUE (inventory_id, snapshot_id, box_id, attempt_number),
  CHECK ((error_code IS NOT NULL) = (state = 'failed')),
  CHECK ((completed_at IS NULL) = (state = 'printing'))
);
CREATE INDEX IF NOT EXISTS inventory_repack_print_attempt_box_idx
ON inventory_repack_print_attempts (inventory_id, snapshot_id, box_id, attempt_number);
CREATE UNIQUE INDEX IF NOT EXISTS inventory_repack_print_one_active_uq
ON inventory_repack_print_attempts (inventory_id, snapshot_id, box_id) WHERE state = 'printing'`,
  129: `CREATE TABLE IF NOT EXISTS inventory_repack_print_journal (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  box_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  device_sequence INTEGER NOT NULL,
  operator_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('initial', 'reprint')),
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  result TEXT NOT NULL CHECK (result IN ('printed', 'failed')),
  error_code TEXT,
  attempted_at TEXT NOT NULL,
  completed_at TEXT NOT NULL,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  PRIMARY KEY (inventory_id, snapshot_id, attempt_id),
  UNIQUE (inventory_id, snapshot_id, event_id),
  CHECK ((error_code IS NOT NULL) = (result = 'failed'))
)`,
  130: supersededTrigger("inventory_repack_claim_print_v1", "AFTER", "inventory_repack_print_attempts"),
  131: supersededTrigger("inventory_repack_apply_print_v1", "AFTER", "inventory_repack_print_journal"),
  132: `DROP TRIGGER IF EXISTS inventory_repack_claim_print_v1`,
  133: CLAIM_PRINT,
  134: `DROP TRIGGER IF EXISTS inventory_repack_apply_print_v1`,
  135: applyPrint("CREATE TRIGGER IF NOT EXISTS", { columns: "", values: "" }),
  136: supersededTrigger("inventory_repack_resolve_conflict_v1", "AFTER", "inventory_repack_journal"),
  141: `CREATE TABLE IF NOT EXISTS inventory_remote_reprint_requests (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  correction_id TEXT NOT NULL,
  box_id TEXT NOT NULL,
  owner_device_id TEXT NOT NULL,
  requested_at TEXT NOT NULL,
  completed_at TEXT,
  PRIMARY KEY (inventory_id, snapshot_id, correction_id)
)`,
  142: `CREATE INDEX IF NOT EXISTS inventory_remote_reprint_pending_idx
ON inventory_remote_reprint_requests (inventory_id, snapshot_id, owner_device_id, completed_at, requested_at)`,
  148: addColumn("inventory_repack_boxes_mirror", "invalidation_source TEXT CHECK (invalidation_source IN ('claim_lost', 'admin'))"),
  149: `UPDATE inventory_repack_boxes_mirror SET invalidation_source = 'claim_lost' WHERE state = 'invalidated' AND invalidation_source IS NULL`,
  156: `DROP TRIGGER IF EXISTS inventory_repack_resolve_conflict_v1`,
  157: RESOLVE_CONFLICT,
  241: `CREATE TRIGGER IF NOT EXISTS inventory_box_destination_retention
AFTER DELETE ON inventory_repack_boxes_mirror
BEGIN
  DELETE FROM printer_destinations
  WHERE scope = json_array(OLD.inventory_id, OLD.snapshot_id, OLD.owner_device_id) AND purpose = 'box' AND job_id = OLD.box_id;
END`,
  324: `DROP TRIGGER IF EXISTS inventory_repack_apply_print_v2`,
  325: APPLY_PRINT_AUDITED,
  326: AUDIT_PRINT_EVENTS,
};
