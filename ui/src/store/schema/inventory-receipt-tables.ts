// Inventory receipts: the server's answers to event batches and its
// progress pages enter the store as receipt rows. Each row carries what is
// needed to check it (the answer or page, the pinned request or the
// floor-task pointer, the expected cursor) under a receipt id made from its
// content, so the triggers refuse anything inconsistent and apply an
// accepted one in the same statement. A repeated receipt with the same
// content changes nothing (the writer inserts with ON CONFLICT DO NOTHING);
// the same id with other content is refused.
//
// SQLite runs the triggers of one insert newest first: on a progress page
// the administrative corrections apply before the lost-claim invalidation
// looks at the box's items, so a removed item no longer invalidates its box.
//
// Written for SQLite 3.40: no function or syntax of a later release; no
// WITH inside trigger bodies, which SQLite refuses there.
import { supersededTrigger } from "./inventory-store-tables";

const raise = (text: string, condition: string) => `  SELECT RAISE(ABORT, '${text}') WHERE ${condition};`;
const refuseUnless = (text: string, condition: string) => raise(text, `(${condition}) IS NOT 1`);

const R = "NEW.response_json";
const PIN = "NEW.pin_value";
const ROWS = "NEW.outbox_rows_json";
const PAGE = "NEW.page_json";

const at = (json: string, path: string) => `json_extract(${json}, '${path}')`;
const typeAt = (json: string, path: string) => `json_type(${json}, '${path}')`;
const keyCount = (json: string) => `(SELECT COUNT(*) FROM json_each(${json}))`;
const isIntAt = (json: string, path: string) => `${typeAt(json, path)} = 'integer'`;
const isTextAt = (json: string, path: string) => `${typeAt(json, path)} = 'text'`;
const isHex64 = (value: string) => `(typeof(${value}) = 'text' AND length(${value}) = 64 AND ${value} NOT GLOB '*[^0-9a-f]*')`;
// A JSON text that is an object; json_type fails on text that is not JSON.
const isObjectText = (value: string) => `CASE WHEN json_valid(${value}) THEN json_type(${value}) = 'object' ELSE 0 END`;

const ACK_RECEIPT_COLUMNS = [
  "receipt_id",
  "inventory_id",
  "snapshot_id",
  "batch_id",
  "payload_digest",
  "response_json",
  "outbox_rows_json",
  "pin_key",
  "pin_value",
  "applied_at",
];
const ackReceiptTable = (name: string) => `CREATE TABLE IF NOT EXISTS ${name} (
  receipt_id TEXT PRIMARY KEY,
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  payload_digest TEXT NOT NULL,
  response_json TEXT NOT NULL,
  outbox_rows_json TEXT NOT NULL,
  pin_key TEXT NOT NULL,
  pin_value TEXT NOT NULL,
  applied_at TEXT NOT NULL,
  CHECK (json_valid(response_json) AND length(response_json) <= 8388608),
  CHECK (json_valid(outbox_rows_json) AND length(outbox_rows_json) <= 524288)
)`;
const progressReceiptTable = (name: string, pointer: string) => `CREATE TABLE IF NOT EXISTS ${name} (
  receipt_id TEXT PRIMARY KEY,
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  requested_cursor TEXT,
  prior_result_revision INTEGER NOT NULL,
  page_json TEXT NOT NULL,${pointer}
  applied_at TEXT NOT NULL,
  CHECK (json_valid(page_json) AND length(page_json) <= 8388608)
)`;
const PROGRESS_COLUMNS = [
  "receipt_id",
  "inventory_id",
  "snapshot_id",
  "device_id",
  "requested_cursor",
  "prior_result_revision",
  "page_json",
  "pointer_key",
  "pointer_value",
  "credential_ownership",
  "applied_at",
];

const sameRow = (table: string, columns: readonly string[]) =>
  `EXISTS (SELECT 1 FROM ${table} s WHERE ${columns.map((c) => `s.${c} IS NEW.${c}`).join(" AND ")})`;

// ---- batch answers -------------------------------------------------------

const OUTCOMES = `json_each(${R}, '$.outcomes')`;
const REQUEST_EVENTS = `json_each(${PIN}, '$.request.events')`;
const PIN_IN_META = "EXISTS (SELECT 1 FROM station_meta m WHERE m.key = NEW.pin_key AND m.value = NEW.pin_value)";
// A pinned row still equals its outbox row in id, event id and payload.
const pinnedRowMatches = (row: string) => `EXISTS (
      SELECT 1 FROM inventory_outbox o
      WHERE o.inventory_id = NEW.inventory_id AND o.snapshot_id = NEW.snapshot_id AND o.id = ${at(row, "$.id")}
        AND o.event_id = ${at(row, "$.eventId")} AND o.payload_json = ${at(row, "$.payloadJson")}
    )`;
const ANSWER_NAMES_COLUMNS = `${at(R, "$.inventoryId")} IS NEW.inventory_id AND ${at(R, "$.snapshotId")} IS NEW.snapshot_id
    AND ${at(R, "$.batchId")} IS NEW.batch_id AND ${at(R, "$.payloadDigest")} IS NEW.payload_digest`;

// The older check kept on the first receipt table, which the current one
// feeds: the pinned rows must still be the outbox rows they were.
const VALIDATE_ACK = `CREATE TRIGGER inventory_sync_validate_ack
BEFORE INSERT ON inventory_sync_ack_receipts
WHEN NOT EXISTS (SELECT 1 FROM inventory_sync_ack_receipts r WHERE r.receipt_id = NEW.receipt_id)
BEGIN
${refuseUnless(
  "inventory outbox payload changed",
  `${ANSWER_NAMES_COLUMNS}
    AND json_type(${ROWS}) = 'array' AND json_array_length(${ROWS}) BETWEEN 1 AND 100
    AND json_array_length(${ROWS}) = json_array_length(${R}, '$.outcomes')
    AND ${PIN_IN_META}
    AND NOT EXISTS (
      SELECT 1 FROM json_each(${ROWS}) p WHERE CASE WHEN p.type = 'object' THEN NOT ${pinnedRowMatches("p.value")} ELSE 1 END
    )`,
)}
END`;

// The first "duplicate" claim of an outcome by code hash gives the server's
// winner of its event. The outcomes are read once into a grouped (so
// materialised) list that drives the update, each event found by its key;
// json_extract of the same text is served from SQLite's parse cache.
const firstDuplicate = (field: string) => `(
      SELECT ${at("c.value", `$.winner.${field}`)} FROM json_each(o.value, '$.claims') c
      WHERE ${at("c.value", "$.status")} = 'duplicate'
      ORDER BY ${at("c.value", "$.codeHash")} LIMIT 1
    )`;
// The answer's result revision, read once: json_extract of the whole answer
// per row would parse it again each time. An aggregate is never flattened
// into the rows it joins.
const RESULT_REVISION = `(SELECT MAX(${at(R, "$.resultRevision")}) AS revision) k`;
const APPLY_ACK = `CREATE TRIGGER inventory_sync_apply_ack
AFTER INSERT ON inventory_sync_ack_receipts
BEGIN
  UPDATE inventory_scan_events_mirror SET
    authoritative_verdict = ${at("o.value", "$.status")},
    server_reason_code = ${at("o.value", "$.reasonCode")},
    server_result_revision = k.revision,
    server_winner_code_hash = ${firstDuplicate("codeHash")},
    server_winner_event_id = ${firstDuplicate("eventId")},
    server_winner_device_id = ${firstDuplicate("deviceId")},
    server_winner_scanned_at = ${firstDuplicate("scannedAt")}
  FROM (
    SELECT x.value AS value, ${at("x.value", "$.eventId")} AS event_id FROM json_each(${R}, '$.outcomes') x GROUP BY x.key
  ) o, ${RESULT_REVISION}
  WHERE inventory_scan_events_mirror.inventory_id = NEW.inventory_id AND inventory_scan_events_mirror.snapshot_id = NEW.snapshot_id
    AND inventory_scan_events_mirror.event_id = o.event_id;
  INSERT INTO inventory_event_claim_outcomes_mirror (
    inventory_id, snapshot_id, source_event_id, code_hash, status, winning_event_id, winning_device_id, winning_scanned_at, result_revision, updated_at
  )
  SELECT NEW.inventory_id, NEW.snapshot_id, ${at("o.value", "$.eventId")}, ${at("c.value", "$.codeHash")}, ${at("c.value", "$.status")},
    ${at("c.value", "$.winner.eventId")}, ${at("c.value", "$.winner.deviceId")}, ${at("c.value", "$.winner.scannedAt")},
    k.revision, NEW.applied_at
  FROM ${RESULT_REVISION}, ${OUTCOMES} o, json_each(o.value, '$.claims') c
  WHERE 1
  ON CONFLICT (inventory_id, snapshot_id, source_event_id, code_hash) DO UPDATE SET
    status = excluded.status, winning_event_id = excluded.winning_event_id, winning_device_id = excluded.winning_device_id,
    winning_scanned_at = excluded.winning_scanned_at, result_revision = excluded.result_revision, updated_at = excluded.updated_at;
  INSERT INTO inventory_conflicts_mirror (
    inventory_id, snapshot_id, conflict_id, code_hash, losing_event_id, winning_event_id, winning_device_id, winning_scanned_at, detected_at, state
  )
  SELECT NEW.inventory_id, NEW.snapshot_id,
    ${at("o.value", "$.eventId")} || ':' || ${at("c.value", "$.codeHash")} || ':' || ${at("c.value", "$.winner.eventId")},
    ${at("c.value", "$.codeHash")}, ${at("o.value", "$.eventId")},
    ${at("c.value", "$.winner.eventId")}, ${at("c.value", "$.winner.deviceId")}, ${at("c.value", "$.winner.scannedAt")},
    NEW.applied_at, 'open'
  FROM ${OUTCOMES} o, json_each(o.value, '$.claims') c
  WHERE ${at("c.value", "$.status")} = 'duplicate'
  ON CONFLICT (inventory_id, snapshot_id, conflict_id) DO UPDATE SET
    code_hash = excluded.code_hash, losing_event_id = excluded.losing_event_id, winning_event_id = excluded.winning_event_id,
    winning_device_id = excluded.winning_device_id, winning_scanned_at = excluded.winning_scanned_at;
  DELETE FROM inventory_outbox
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND EXISTS (
    SELECT 1 FROM json_each(${ROWS}) p
    WHERE p.type = 'object' AND ${at("p.value", "$.id")} = inventory_outbox.id
      AND ${at("p.value", "$.eventId")} = inventory_outbox.event_id AND ${at("p.value", "$.payloadJson")} = inventory_outbox.payload_json
  );
  DELETE FROM station_meta WHERE key = NEW.pin_key AND value = NEW.pin_value;
END`;

// Kept on the second receipt table, which nothing writes any more.
const VALIDATE_ACK_V2 = `CREATE TRIGGER IF NOT EXISTS inventory_sync_validate_ack_v2
BEFORE INSERT ON inventory_sync_ack_receipts_v2
WHEN NOT EXISTS (SELECT 1 FROM inventory_sync_ack_receipts_v2 r WHERE r.receipt_id = NEW.receipt_id)
BEGIN
${refuseUnless(
  "inventory acknowledgement receipt invalid",
  `${ANSWER_NAMES_COLUMNS}
    AND json_type(${ROWS}) = 'array' AND json_array_length(${ROWS}) BETWEEN 1 AND 100
    AND json_array_length(${ROWS}) = json_array_length(${R}, '$.outcomes')
    AND ${PIN_IN_META}
    AND NOT EXISTS (SELECT 1 FROM ${OUTCOMES} o WHERE ${at("o.value", "$.status")} NOT IN ('applied', 'replay', 'duplicate', 'quarantined'))
    AND NOT EXISTS (
      SELECT 1 FROM json_each(${ROWS}) p WHERE CASE WHEN p.type = 'object' THEN NOT ${pinnedRowMatches("p.value")} ELSE 1 END
    )`,
)}
END`;
const copyAck = (name: string, from: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
AFTER INSERT ON ${from}
BEGIN
  INSERT INTO inventory_sync_ack_receipts (${ACK_RECEIPT_COLUMNS.join(", ")})
  VALUES (${ACK_RECEIPT_COLUMNS.map((c) => `NEW.${c}`).join(", ")})
  ON CONFLICT (receipt_id) DO NOTHING;
END`;
const eventKindOf = (eventId: string) =>
  `(SELECT ${at("ev.value", "$.kind")} FROM ${REQUEST_EVENTS} ev WHERE ${at("ev.value", "$.eventId")} = ${eventId})`;
const EVENT_FACTS_V3 = `CREATE TRIGGER IF NOT EXISTS inventory_sync_validate_ack_event_facts_v3
BEFORE INSERT ON inventory_sync_ack_receipts_v2
WHEN NOT EXISTS (SELECT 1 FROM inventory_sync_ack_receipts_v2 r WHERE r.receipt_id = NEW.receipt_id)
BEGIN
${raise(
  "inventory acknowledgement event facts invalid",
  `EXISTS (
    SELECT 1 FROM ${OUTCOMES} o
    WHERE (${eventKindOf(at("o.value", "$.eventId"))} IN ('old_box', 'repack_action') AND json_array_length(o.value, '$.claims') > 0)
      OR (${eventKindOf(at("o.value", "$.eventId"))} = 'item' AND json_array_length(o.value, '$.claims') > 1)
  )`,
)}
END`;
const ITEM_FACTS_V4 = `CREATE TRIGGER IF NOT EXISTS inventory_sync_validate_ack_item_facts_v4
BEFORE INSERT ON inventory_sync_ack_receipts_v2
WHEN NOT EXISTS (SELECT 1 FROM inventory_sync_ack_receipts_v2 r WHERE r.receipt_id = NEW.receipt_id)
BEGIN
${raise(
  "inventory acknowledgement item facts invalid",
  `EXISTS (
    SELECT 1 FROM ${OUTCOMES} o, json_each(o.value, '$.claims') c
    WHERE ${at("c.value", "$.winner.codeHash")} IS NOT ${at("c.value", "$.codeHash")}
      OR (${at("c.value", "$.status")} = 'claimed' AND ${at("c.value", "$.winner.eventId")} IS NOT ${at("o.value", "$.eventId")})
      OR (${at("c.value", "$.status")} = 'duplicate' AND ${at("c.value", "$.winner.eventId")} IS ${at("o.value", "$.eventId")})
  )`,
)}
END`;

// The current receipt table: a stored receipt under this id with any other
// content is refused before anything is looked at.
const REJECT_CHANGED_ACK = `CREATE TRIGGER IF NOT EXISTS inventory_sync_reject_changed_ack_v3
BEFORE INSERT ON inventory_sync_ack_receipts_v3
BEGIN
${raise(
  "inventory acknowledgement receipt changed",
  `EXISTS (
    SELECT 1 FROM inventory_sync_ack_receipts_v3 s
    WHERE s.receipt_id = NEW.receipt_id AND NOT (${ACK_RECEIPT_COLUMNS.map((c) => `s.${c} IS NEW.${c}`).join(" AND ")})
  )`,
)}
END`;

const requestEventCount = (eventId: string) =>
  `(SELECT COUNT(*) FROM ${REQUEST_EVENTS} ev WHERE ${at("ev.value", "$.eventId")} = ${eventId})`;
const requestEventAt = (eventId: string, field: string) =>
  `(SELECT ${at("ev.value", `$.${field}`)} FROM ${REQUEST_EVENTS} ev WHERE ${at("ev.value", "$.eventId")} = ${eventId})`;
const pinnedRowCount = (eventId: string) =>
  `(SELECT COUNT(*) FROM json_each(${ROWS}) p WHERE p.type = 'object' AND ${at("p.value", "$.eventId")} = ${eventId})`;
const claimCount = (status: string) =>
  `(SELECT COUNT(*) FROM json_each(o.value, '$.claims') c WHERE c.type = 'object' AND ${at("c.value", "$.status")} = '${status}')`;

const OUTCOME_EVENT = at("o.value", "$.eventId");
const CLAIMS = "json_array_length(o.value, '$.claims')";
const CLAIMED = at("o.value", "$.claimedCount");
const CONFLICTS = at("o.value", "$.conflictCount");
const STATUS = at("o.value", "$.status");
const REASON = at("o.value", "$.reasonCode");
// Outcomes are read joined with their request event (ev) and the pin's
// device (k), so the pin is not parsed again for every claim.
const EVENT_KIND = at("ev.value", "$.kind");
const outcomeRules = `CASE ${STATUS}
          WHEN 'applied' THEN ${REASON} = 'CLAIM_APPLIED' AND (${CLAIMS} = 0 OR ${CLAIMED} > 0)
            AND (${CLAIMS} > 0 OR ${EVENT_KIND} IN ('old_box', 'repack_action'))
          WHEN 'duplicate' THEN ${REASON} = 'CLAIM_LOST' AND ${CLAIMED} = 0 AND ${CONFLICTS} > 0
          WHEN 'replay' THEN ${REASON} = 'BATCH_REPLAY'
          WHEN 'rejected' THEN ${REASON} = 'INVENTORY_EVENT_REJECTED' AND ${CLAIMS} = 0 AND ${CLAIMED} = 0 AND ${CONFLICTS} = 0
          WHEN 'quarantined' THEN ${REASON} IN ('INVENTORY_CLOSED', 'INVENTORY_COMPLETED') AND ${CLAIMS} = 0 AND ${CLAIMED} = 0 AND ${CONFLICTS} = 0
          ELSE 0
        END`;
const claimIsValid = `CASE WHEN c.type = 'object' AND json_type(c.value, '$.winner') = 'object' THEN
            ${keyCount("c.value")} = 3 AND (SELECT COUNT(*) FROM json_each(c.value, '$.winner')) = 4
            AND ${isHex64(at("c.value", "$.codeHash"))} AND ${at("c.value", "$.winner.codeHash")} IS ${at("c.value", "$.codeHash")}
            AND ${isTextAt("c.value", "$.winner.eventId")} AND ${isTextAt("c.value", "$.winner.deviceId")} AND ${isTextAt("c.value", "$.winner.scannedAt")}
            AND CASE ${at("c.value", "$.status")}
              WHEN 'claimed' THEN ${at("c.value", "$.winner.eventId")} = ${OUTCOME_EVENT}
                AND ${at("c.value", "$.winner.deviceId")} IS k.device
                AND ${at("c.value", "$.winner.scannedAt")} IS ${at("ev.value", "$.scannedAt")}
              WHEN 'duplicate' THEN ${at("c.value", "$.winner.eventId")} <> ${OUTCOME_EVENT}
              ELSE 0
            END
          ELSE 0 END`;
const outcomeIsValid = `CASE WHEN o.type = 'object' AND json_type(o.value, '$.claims') = 'array' THEN
        ${keyCount("o.value")} = 6 AND ${isTextAt("o.value", "$.eventId")} AND ${isTextAt("o.value", "$.status")} AND ${isTextAt("o.value", "$.reasonCode")}
        AND ${isIntAt("o.value", "$.claimedCount")} AND ${CLAIMED} >= 0 AND ${isIntAt("o.value", "$.conflictCount")} AND ${CONFLICTS} >= 0
        AND ${CLAIMS} <= 10000 AND ${CLAIMED} = ${claimCount("claimed")} AND ${CONFLICTS} = ${claimCount("duplicate")}
        AND ${outcomeRules}
        AND ${pinnedRowCount(OUTCOME_EVENT)} = 1 AND ${requestEventCount(OUTCOME_EVENT)} = 1
        AND (SELECT COUNT(DISTINCT ${at("c.value", "$.codeHash")}) FROM json_each(o.value, '$.claims') c) = ${CLAIMS}
        AND NOT EXISTS (SELECT 1 FROM json_each(o.value, '$.claims') c WHERE (${claimIsValid}) IS NOT 1)
        AND CASE ${EVENT_KIND}
          WHEN 'old_box' THEN ${CLAIMS} = 0
          WHEN 'repack_action' THEN ${CLAIMS} = 0
          WHEN 'item' THEN ${CLAIMS} = 0 OR (${CLAIMS} = 1 AND ${at("o.value", "$.claims[0].codeHash")} IS ${at("ev.value", "$.codeHash")})
          ELSE 1
        END
      ELSE 0 END`;
const pinnedRowIsValid = `CASE WHEN p.type = 'object' THEN
        ${keyCount("p.value")} = 3 AND ${isIntAt("p.value", "$.id")} AND ${isTextAt("p.value", "$.eventId")} AND ${isTextAt("p.value", "$.payloadJson")}
        AND ${pinnedRowMatches("p.value")} AND ${requestEventCount(at("p.value", "$.eventId"))} = 1
      ELSE 0 END`;
const ROW_COUNT = `json_array_length(${ROWS})`;
// The size bounds of the table's checks come first, so an oversized text
// is refused before anything parses it.
const ACK_IS_VALID = `CASE WHEN length(${R}) <= 8388608 AND length(${ROWS}) <= 524288 AND json_type(${R}) = 'object' AND json_type(${ROWS}) = 'array' AND ${isObjectText(PIN)}
      AND json_type(${PIN}, '$.request') = 'object' AND json_type(${PIN}, '$.request.events') = 'array'
      AND json_type(${PIN}, '$.outboxRows') = 'array' AND json_type(${R}, '$.outcomes') = 'array'
    THEN
      ${keyCount(R)} = 8 AND ${keyCount(PIN)} = 5
      AND ${isTextAt(PIN, "$.inventoryId")} AND ${isTextAt(PIN, "$.snapshotId")} AND ${isTextAt(PIN, "$.deviceId")}
      AND ${ANSWER_NAMES_COLUMNS}
      AND ${isIntAt(R, "$.snapshotRevision")} AND ${at(R, "$.snapshotRevision")} = 1
      AND ${isIntAt(R, "$.sequenceCeiling")}
      AND ${isIntAt(R, "$.resultRevision")} AND ${at(R, "$.resultRevision")} >= 0
      AND json_array_length(${R}, '$.outcomes') BETWEEN 1 AND 100
      AND NEW.receipt_id = NEW.inventory_id || ':' || NEW.snapshot_id || ':' || NEW.batch_id || ':' || NEW.payload_digest
      AND NEW.pin_key = 'inventory_sync_batch_v1:' || NEW.inventory_id || ':' || NEW.snapshot_id
      AND ${at(PIN, "$.inventoryId")} = NEW.inventory_id AND ${at(PIN, "$.snapshotId")} = NEW.snapshot_id
      AND ${at(PIN, "$.request.snapshotId")} IS NEW.snapshot_id AND ${at(PIN, "$.request.snapshotRevision")} IS 1
      AND ${at(PIN, "$.request.batchId")} IS NEW.batch_id AND ${at(PIN, "$.request.payloadDigest")} IS NEW.payload_digest
      AND ${at(PIN, "$.request.sequenceCeiling")} IS ${at(R, "$.sequenceCeiling")}
      AND ${typeAt(PIN, "$.request.events[#-1].scannedAt")} = 'text' AND ${at(PIN, "$.request.events[#-1].scannedAt")} = NEW.applied_at
      AND ${ROW_COUNT} BETWEEN 1 AND 100 AND ${ROW_COUNT} = json_array_length(${R}, '$.outcomes')
      AND ${ROW_COUNT} = json_array_length(${PIN}, '$.request.events')
      AND json(${ROWS}) = ${at(PIN, "$.outboxRows")}
      AND ${PIN_IN_META}
      AND EXISTS (
        SELECT 1 FROM inventory_terminal_state t
        WHERE t.inventory_id = NEW.inventory_id AND t.snapshot_id = NEW.snapshot_id AND t.device_id = ${at(PIN, "$.deviceId")}
      )
      AND NOT EXISTS (SELECT 1 FROM json_each(${ROWS}) p WHERE (${pinnedRowIsValid}) IS NOT 1)
      AND (SELECT COUNT(DISTINCT ${at("p.value", "$.id")}) FROM json_each(${ROWS}) p) = ${ROW_COUNT}
      AND (SELECT COUNT(DISTINCT ${at("p.value", "$.eventId")}) FROM json_each(${ROWS}) p) = ${ROW_COUNT}
      AND (SELECT COUNT(DISTINCT ${OUTCOME_EVENT}) FROM ${OUTCOMES} o) = json_array_length(${R}, '$.outcomes')
      AND NOT EXISTS (
        SELECT 1 FROM ${OUTCOMES} o
        CROSS JOIN (SELECT ${at(PIN, "$.deviceId")} AS device) k
        LEFT JOIN ${REQUEST_EVENTS} ev
          ON CASE WHEN ev.type = 'object' AND o.type = 'object' THEN ${at("ev.value", "$.eventId")} = ${OUTCOME_EVENT} ELSE 0 END
        WHERE (${outcomeIsValid}) IS NOT 1
      )
      AND (SELECT COALESCE(SUM(json_array_length(o.value, '$.claims')), 0) FROM ${OUTCOMES} o) <= 10000
    ELSE 0 END`;
// Only a new id is checked: the triggers of one insert run newest first, so
// this one runs before the refusal of changed content, which must be the
// answer for any stored id; an identical row needs no check.
const VALIDATE_ACK_V3 = `CREATE TRIGGER IF NOT EXISTS inventory_sync_validate_ack_v3
BEFORE INSERT ON inventory_sync_ack_receipts_v3
WHEN NOT EXISTS (SELECT 1 FROM inventory_sync_ack_receipts_v3 s WHERE s.receipt_id = NEW.receipt_id)
BEGIN
${refuseUnless("inventory acknowledgement receipt invalid", ACK_IS_VALID)}
END`;

// Boxes whose items came from events that lost their claim: open boxes,
// and closed boxes whose label is still pending, are invalidated.
const invalidateBoxes = (name: string, table: string, lostSource: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
AFTER INSERT ON ${table}
BEGIN
  UPDATE inventory_repack_boxes_mirror SET
    state = 'invalidated', invalidation_source = 'claim_lost',
    print_state = CASE WHEN print_state = 'pending' THEN 'failed' ELSE print_state END,
    invalidated_at = NEW.applied_at, updated_at = NEW.applied_at
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id
    AND (state = 'open' OR (state = 'closed' AND print_state = 'pending'))
    AND EXISTS (
      SELECT 1 FROM inventory_repack_items_mirror i
      WHERE i.inventory_id = NEW.inventory_id AND i.snapshot_id = NEW.snapshot_id
        AND i.box_id = inventory_repack_boxes_mirror.box_id AND i.removed_at IS NULL
        AND ${lostSource}
    );
END`;
const LOST_IN_ANSWER = `i.source_event_id IN (
          SELECT ${at("o.value", "$.eventId")} FROM ${OUTCOMES} o WHERE ${at("o.value", "$.status")} = 'duplicate'
        )`;

// ---- progress pages -------------------------------------------------------

const ITEMS = `json_each(${PAGE}, '$.items')`;
const CLAIM_KINDS = "('claim', 'correction')";
const kindOf = (item: string) => at(item, "$.kind");
// The index of a code's last claim or correction in the page (the page is
// in ascending order, so the last one by position is the last by revision
// and id); `withWinner` takes only items that name a winner.
const lastItemKey = (code: string, withWinner = false) => `(
      SELECT MAX(x.key) FROM ${ITEMS} x
      WHERE x.type = 'object' AND ${kindOf("x.value")} IN ${CLAIM_KINDS} AND ${at("x.value", "$.codeHash")} = ${code}${
        withWinner ? ` AND json_type(x.value, '$.winner') = 'object'` : ""
      }
    )`;
// The codes of the page's claims and corrections, read once per statement.
const PAGE_CODES = `SELECT ${at("z.value", "$.codeHash")} FROM ${ITEMS} z WHERE z.type = 'object' AND ${at("z.value", "$.kind")} IN ${CLAIM_KINDS}`;
const pageBoxes = (kind: string) => `SELECT ${at("z.value", "$.boxId")} FROM ${ITEMS} z WHERE z.type = 'object' AND ${at("z.value", "$.kind")} = '${kind}'`;
const itemAt = (key: string, path: string) => `(SELECT ${at("y.value", path)} FROM ${ITEMS} y WHERE y.key = ${key})`;
const localClass = (value: string) => `CASE ${value} WHEN 'ineligible' THEN 'known-ineligible' ELSE ${value} END`;

// Per code of the page: its last claim or correction, and the last one that
// names a winner (SQLite takes the bare value from the row of the MAX), in
// one pass over the page each.
const lastPerCode = (name: string, withWinner: boolean) => `(
      SELECT ${at("x.value", "$.codeHash")} AS code_hash, MAX(x.key) AS item_key, x.value AS item
      FROM ${ITEMS} x
      WHERE x.type = 'object' AND ${kindOf("x.value")} IN ${CLAIM_KINDS}${withWinner ? ` AND json_type(x.value, '$.winner') = 'object'` : ""}
      GROUP BY 1
    ) ${name}`;
const APPLY_PAGE_V2 = `CREATE TRIGGER IF NOT EXISTS inventory_progress_apply_page_v2
AFTER INSERT ON inventory_progress_receipts_v2
BEGIN
  INSERT INTO inventory_code_results_mirror (
    inventory_id, snapshot_id, code_hash, first_accepted_event_id, winning_device_id, winning_scanned_at,
    observed_production_date, classification, origin_classification, updated_at
  )
  SELECT NEW.inventory_id, NEW.snapshot_id, l.code_hash,
    ${at("w.item", "$.winner.eventId")}, ${at("w.item", "$.winner.deviceId")}, ${at("w.item", "$.winner.scannedAt")},
    ${at("l.item", "$.observedProductionDate")}, ${localClass(at("l.item", "$.classification"))},
    ${localClass(at("l.item", "$.classification"))}, ${at("l.item", "$.correctedAt")}
  FROM ${lastPerCode("l", false)}
  JOIN ${lastPerCode("w", true)} ON w.code_hash = l.code_hash
  WHERE 1
  ON CONFLICT (inventory_id, snapshot_id, code_hash) DO UPDATE SET
    first_accepted_event_id = excluded.first_accepted_event_id,
    winning_device_id = excluded.winning_device_id,
    winning_scanned_at = excluded.winning_scanned_at,
    observed_production_date = excluded.observed_production_date,
    classification = excluded.classification,
    origin_classification = CASE WHEN inventory_code_results_mirror.origin_classification = 'voided'
      THEN excluded.origin_classification ELSE inventory_code_results_mirror.origin_classification END,
    updated_at = excluded.updated_at;
  UPDATE inventory_code_results_mirror SET
    classification = ${localClass(at("l.item", "$.classification"))},
    observed_production_date = ${at("l.item", "$.observedProductionDate")},
    updated_at = ${at("l.item", "$.correctedAt")}
  FROM ${lastPerCode("l", false)}
  WHERE inventory_code_results_mirror.inventory_id = NEW.inventory_id AND inventory_code_results_mirror.snapshot_id = NEW.snapshot_id
    AND inventory_code_results_mirror.code_hash = l.code_hash;
  INSERT INTO inventory_conflicts_mirror (
    inventory_id, snapshot_id, conflict_id, code_hash, losing_event_id, winning_event_id, winning_device_id, winning_scanned_at, detected_at, state
  )
  SELECT NEW.inventory_id, NEW.snapshot_id, e.event_id || ':' || ${at("i.value", "$.winner.eventId")}, ${at("i.value", "$.codeHash")}, e.event_id,
    ${at("i.value", "$.winner.eventId")}, ${at("i.value", "$.winner.deviceId")}, ${at("i.value", "$.winner.scannedAt")},
    ${at("i.value", "$.correctedAt")}, 'open'
  FROM ${ITEMS} i
  JOIN inventory_scan_events_mirror e ON e.rowid = (
    SELECT f.rowid FROM inventory_scan_events_mirror f
    WHERE f.inventory_id = NEW.inventory_id AND f.snapshot_id = NEW.snapshot_id AND f.device_id = NEW.device_id
      AND f.code_hash = ${at("i.value", "$.codeHash")}
    ORDER BY f.scanned_at, f.event_id LIMIT 1
  )
  WHERE i.type = 'object' AND ${kindOf("i.value")} IN ${CLAIM_KINDS} AND json_type(i.value, '$.winner') = 'object'
    AND ${at("i.value", "$.winner.deviceId")} <> NEW.device_id
  ON CONFLICT (inventory_id, snapshot_id, conflict_id) DO NOTHING;
  UPDATE inventory_terminal_state SET
    progress_cursor = COALESCE(${at(PAGE, "$.nextCursor")}, progress_cursor),
    progress_result_revision = ${at(PAGE, "$.resultRevision")},
    updated_at = NEW.applied_at
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND device_id = NEW.device_id
    AND progress_cursor IS NEW.requested_cursor AND progress_result_revision = NEW.prior_result_revision;
END`;

// A date the calendar has: SQLite 3.40 gives an impossible day such as
// 2026-02-30 back unchanged from date(x), so the test is against
// date(x, '+0 days'), which normalises it to another day.
const isCalendarDate = (value: string) =>
  `(${value} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(${value}, '+0 days') IS ${value})`;
const civilDate = (name: string) => `CREATE TRIGGER IF NOT EXISTS ${name}
BEFORE INSERT ON inventory_progress_receipts_v2
WHEN json_valid(NEW.page_json) AND NOT EXISTS (
  SELECT 1 FROM inventory_progress_receipts_v2 s WHERE s.receipt_id = NEW.receipt_id AND s.page_json IS NEW.page_json
)
BEGIN
${raise(
  "inventory progress civil date invalid",
  `EXISTS (
    SELECT 1 FROM ${ITEMS} i
    WHERE CASE WHEN i.type = 'object' THEN
      ${kindOf("i.value")} IN ${CLAIM_KINDS} AND json_type(i.value, '$.observedProductionDate') = 'text'
        AND NOT ${isCalendarDate(at("i.value", "$.observedProductionDate"))}
    ELSE 0 END
  )`,
)}
END`;

const itemHasKeys = (n: number) => `${keyCount("i.value")} = ${n}`;
const textItem = (path: string) => isTextAt("i.value", path);
const ITEM_IS_VALID = `CASE WHEN i.type = 'object' THEN
        ${textItem("$.id")} AND ${isIntAt("i.value", "$.revision")}
        AND ${at("i.value", "$.revision")} BETWEEN 1 AND ${at(PAGE, "$.resultRevision")}
        AND ${textItem("$.correctedAt")}
        AND (${kindOf("i.value")} NOT IN ${CLAIM_KINDS} OR (
            ${itemHasKeys(8)} AND ${isHex64(at("i.value", "$.codeHash"))}
            AND ${at("i.value", "$.classification")} IN ('expected', 'protected', 'ineligible', 'unknown', 'voided')
            AND COALESCE(json_type(i.value, '$.observedProductionDate'), 'missing') IN ('text', 'null')
            AND CASE COALESCE(json_type(i.value, '$.winner'), 'missing')
              WHEN 'null' THEN 1
              WHEN 'object' THEN (SELECT COUNT(*) FROM json_each(i.value, '$.winner')) = 4
                AND ${at("i.value", "$.winner.codeHash")} IS ${at("i.value", "$.codeHash")}
                AND ${textItem("$.winner.eventId")} AND ${textItem("$.winner.deviceId")} AND ${textItem("$.winner.scannedAt")}
              ELSE 0
            END
          ))
        AND (${kindOf("i.value")} IS NOT 'remove_item' OR (
          ${itemHasKeys(9)} AND ${textItem("$.boxId")} AND ${textItem("$.resultId")} AND ${isHex64(at("i.value", "$.codeHash"))}
          AND ${textItem("$.ownerDeviceId")} AND ${textItem("$.removedAt")}
        ))
        AND (${kindOf("i.value")} NOT IN ('invalidate_box', 'reprint') OR (
          ${itemHasKeys(6)} AND ${textItem("$.boxId")} AND ${textItem("$.ownerDeviceId")}
        ))
        AND ${kindOf("i.value")} IN ('claim', 'correction', 'remove_item', 'invalidate_box', 'reprint')
      ELSE 0 END`;
const POINTER_VALUE = "NEW.pointer_value";
const ITEM_COUNT = `json_array_length(${PAGE}, '$.items')`;
const LAST_ITEM = (path: string) => at(PAGE, `$.items[#-1].${path}`);
const TERMINAL = `inventory_terminal_state t WHERE t.inventory_id = NEW.inventory_id AND t.snapshot_id = NEW.snapshot_id AND t.device_id = NEW.device_id`;
const PAGE_IS_VALID = `CASE WHEN json_valid(${PAGE}) AND json_type(${PAGE}) = 'object' AND json_type(${PAGE}, '$.items') = 'array'
      AND ${isObjectText(POINTER_VALUE)}
    THEN
      ${keyCount(PAGE)} = 7
      AND ${at(PAGE, "$.inventoryId")} IS NEW.inventory_id AND ${at(PAGE, "$.snapshotId")} IS NEW.snapshot_id
      AND ${isIntAt(PAGE, "$.snapshotRevision")} AND ${at(PAGE, "$.snapshotRevision")} = 1
      AND COALESCE(json_type(${PAGE}, '$.cursor'), 'missing') IN ('text', 'null') AND ${at(PAGE, "$.cursor")} IS NEW.requested_cursor
      AND ${isIntAt(PAGE, "$.resultRevision")} AND ${at(PAGE, "$.resultRevision")} >= NEW.prior_result_revision
      AND ${ITEM_COUNT} <= 200
      AND COALESCE(json_type(${PAGE}, '$.nextCursor'), 'missing') IN ('text', 'null')
      AND NEW.receipt_id = NEW.inventory_id || ':' || NEW.snapshot_id || ':' || NEW.device_id || ':'
        || COALESCE(NEW.requested_cursor, 'root') || ':' || NEW.prior_result_revision || ':' || ${at(PAGE, "$.resultRevision")}
        || ':' || COALESCE(${at(PAGE, "$.nextCursor")}, 'end')
      AND NEW.pointer_key = 'active_inventory_floor_task_v1'
      AND ${keyCount(POINTER_VALUE)} = 4
      AND ${at(POINTER_VALUE, "$.inventoryId")} IS NEW.inventory_id AND ${at(POINTER_VALUE, "$.snapshotId")} IS NEW.snapshot_id
      AND ${isHex64("NEW.credential_ownership")} AND ${at(POINTER_VALUE, "$.credentialOwnership")} IS NEW.credential_ownership
      AND ${isTextAt(POINTER_VALUE, "$.activationId")} AND ${at(POINTER_VALUE, "$.activationId")} <> ''
      AND EXISTS (SELECT 1 FROM station_meta m WHERE m.key = NEW.pointer_key AND m.value = NEW.pointer_value)
      AND EXISTS (
        SELECT 1 FROM ${TERMINAL} AND t.progress_cursor IS NEW.requested_cursor AND t.progress_result_revision = NEW.prior_result_revision
          AND NEW.applied_at IS CASE WHEN ${ITEM_COUNT} = 0 THEN t.updated_at ELSE ${LAST_ITEM("correctedAt")} END
      )
      AND NOT EXISTS (SELECT 1 FROM ${ITEMS} i WHERE (${ITEM_IS_VALID}) IS NOT 1)
      AND NOT EXISTS (
        SELECT 1 FROM ${ITEMS} a JOIN ${ITEMS} b ON b.key = a.key - 1
        WHERE NOT (${at("a.value", "$.revision")} > ${at("b.value", "$.revision")}
          OR (${at("a.value", "$.revision")} = ${at("b.value", "$.revision")} AND ${at("a.value", "$.id")} > ${at("b.value", "$.id")}))
      )
      AND CASE WHEN ${ITEM_COUNT} = 0 THEN json_type(${PAGE}, '$.nextCursor') = 'null'
        ELSE ${at(PAGE, "$.nextCursor")} IS ${LAST_ITEM("revision")} || ':' || ${LAST_ITEM("id")} END
    ELSE 0 END`;
// An identical row passes; another page under a stored id is refused, as
// it would otherwise be dropped without a word by the writer's ON CONFLICT.
const VALIDATE_PAGE_V4 = `CREATE TRIGGER IF NOT EXISTS inventory_progress_validate_page_v4
BEFORE INSERT ON inventory_progress_receipts_v2
WHEN NOT ${sameRow("inventory_progress_receipts_v2", PROGRESS_COLUMNS)}
BEGIN
${raise("inventory progress receipt invalid", "EXISTS (SELECT 1 FROM inventory_progress_receipts_v2 s WHERE s.receipt_id = NEW.receipt_id)")}
${refuseUnless("inventory progress receipt invalid", PAGE_IS_VALID)}
END`;

// The first form refused a stored receipt id that came again with any
// column changed. An empty page is dated by the terminal row, which every
// scan moves, so the same empty page polled again after a scan was refused
// at every poll. A stored receipt with the same page is kept as it is; the
// same id with another page is refused, and a new id must be valid.
const SAME_PAGE = "EXISTS (SELECT 1 FROM inventory_progress_receipts_v2 s WHERE s.receipt_id = NEW.receipt_id AND s.page_json IS NEW.page_json)";
const VALIDATE_PAGE_V4_SAME_PAGE = `CREATE TRIGGER inventory_progress_validate_page_v4
BEFORE INSERT ON inventory_progress_receipts_v2
WHEN NOT ${SAME_PAGE}
BEGIN
${raise("inventory progress receipt invalid", "EXISTS (SELECT 1 FROM inventory_progress_receipts_v2 s WHERE s.receipt_id = NEW.receipt_id)")}
${refuseUnless("inventory progress receipt invalid", PAGE_IS_VALID)}
END`;

const lastCorrection = (kind: string, box: string, path: string, extra = "") => `(
      SELECT ${at("i.value", path)} FROM ${ITEMS} i
      WHERE i.type = 'object' AND ${kindOf("i.value")} = '${kind}' AND ${at("i.value", "$.boxId")} = ${box}${extra}
      ORDER BY i.key DESC LIMIT 1
    )`;
const ADMIN_CORRECTIONS_V2 = `CREATE TRIGGER IF NOT EXISTS inventory_progress_apply_admin_corrections_v2
AFTER INSERT ON inventory_progress_receipts_v2
BEGIN
  UPDATE inventory_repack_items_mirror SET removed_at = ${lastCorrection(
    "remove_item",
    "inventory_repack_items_mirror.box_id",
    "$.removedAt",
    ` AND ${at("i.value", "$.codeHash")} = inventory_repack_items_mirror.code_hash`,
  )}
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND removed_at IS NULL
    AND box_id IN (${pageBoxes("remove_item")})
    AND ${lastCorrection(
      "remove_item",
      "inventory_repack_items_mirror.box_id",
      "$.removedAt",
      ` AND ${at("i.value", "$.codeHash")} = inventory_repack_items_mirror.code_hash`,
    )} IS NOT NULL;
  UPDATE inventory_remote_reprint_requests SET
    completed_at = ${lastCorrection("invalidate_box", "inventory_remote_reprint_requests.box_id", "$.correctedAt")}
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND completed_at IS NULL
    AND box_id IN (${pageBoxes("invalidate_box")})
    AND ${lastCorrection("invalidate_box", "inventory_remote_reprint_requests.box_id", "$.correctedAt")} IS NOT NULL;
  UPDATE inventory_repack_boxes_mirror SET
    state = 'invalidated', invalidation_source = 'admin',
    invalidated_at = ${lastCorrection("invalidate_box", "inventory_repack_boxes_mirror.box_id", "$.correctedAt")},
    updated_at = ${lastCorrection("invalidate_box", "inventory_repack_boxes_mirror.box_id", "$.correctedAt")}
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND box_id IN (${pageBoxes("invalidate_box")})
    AND ${lastCorrection("invalidate_box", "inventory_repack_boxes_mirror.box_id", "$.correctedAt")} IS NOT NULL;
  INSERT INTO inventory_remote_reprint_requests (inventory_id, snapshot_id, correction_id, box_id, owner_device_id, requested_at)
  SELECT NEW.inventory_id, NEW.snapshot_id, ${at("i.value", "$.id")}, b.box_id, b.owner_device_id, ${at("i.value", "$.correctedAt")}
  FROM ${ITEMS} i
  JOIN inventory_repack_boxes_mirror b ON b.inventory_id = NEW.inventory_id AND b.snapshot_id = NEW.snapshot_id AND b.box_id = ${at("i.value", "$.boxId")}
  WHERE i.type = 'object' AND ${kindOf("i.value")} = 'reprint'
    AND b.owner_device_id = NEW.device_id AND ${at("i.value", "$.ownerDeviceId")} = NEW.device_id
    AND b.state = 'closed' AND b.print_state = 'printed' AND b.invalidated_at IS NULL
  ON CONFLICT (inventory_id, snapshot_id, correction_id) DO NOTHING;
END`;

const LOST_IN_PAGE = `EXISTS (
          SELECT 1 FROM ${lastPerCode("l", false)}
          WHERE l.code_hash = i.code_hash AND ${at("l.item", "$.winner.eventId")} <> i.source_event_id
        )`;

// The first page table and its triggers, kept as they were; the station
// writes the second table only.
const OLD_PAGE_IS_CURRENT = `CASE WHEN json_valid(${PAGE}) AND json_type(${PAGE}) = 'object' THEN
      ${at(PAGE, "$.inventoryId")} IS NEW.inventory_id AND ${at(PAGE, "$.snapshotId")} IS NEW.snapshot_id
      AND ${at(PAGE, "$.cursor")} IS NEW.requested_cursor AND json_array_length(${PAGE}, '$.items') <= 200
      AND EXISTS (SELECT 1 FROM ${TERMINAL} AND t.progress_cursor IS NEW.requested_cursor AND t.progress_result_revision = NEW.prior_result_revision)
    ELSE 0 END`;
const VALIDATE_PAGE = `CREATE TRIGGER inventory_progress_validate_page
BEFORE INSERT ON inventory_progress_receipts
WHEN NOT EXISTS (SELECT 1 FROM inventory_progress_receipts r WHERE r.receipt_id = NEW.receipt_id)
BEGIN
${refuseUnless("inventory progress cursor changed", OLD_PAGE_IS_CURRENT)}
END`;
const APPLY_PAGE = `CREATE TRIGGER inventory_progress_apply_page
AFTER INSERT ON inventory_progress_receipts
BEGIN
  INSERT INTO inventory_code_results_mirror (
    inventory_id, snapshot_id, code_hash, first_accepted_event_id, winning_device_id, winning_scanned_at,
    observed_production_date, classification, origin_classification, updated_at
  )
  SELECT NEW.inventory_id, NEW.snapshot_id, ${at("i.value", "$.codeHash")},
    ${at("i.value", "$.winner.eventId")}, ${at("i.value", "$.winner.deviceId")}, ${at("i.value", "$.winner.scannedAt")},
    ${at("i.value", "$.observedProductionDate")}, ${localClass(at("i.value", "$.classification"))},
    ${localClass(at("i.value", "$.classification"))}, ${at("i.value", "$.correctedAt")}
  FROM ${ITEMS} i
  WHERE i.type = 'object' AND json_type(i.value, '$.winner') = 'object'
  ORDER BY i.key
  ON CONFLICT (inventory_id, snapshot_id, code_hash) DO UPDATE SET
    first_accepted_event_id = excluded.first_accepted_event_id, winning_device_id = excluded.winning_device_id,
    winning_scanned_at = excluded.winning_scanned_at, observed_production_date = excluded.observed_production_date,
    classification = excluded.classification, updated_at = excluded.updated_at;
  UPDATE inventory_code_results_mirror SET
    classification = ${localClass(itemAt(lastItemKey("inventory_code_results_mirror.code_hash"), "$.classification"))},
    updated_at = ${itemAt(lastItemKey("inventory_code_results_mirror.code_hash"), "$.correctedAt")}
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND code_hash IN (${PAGE_CODES})
    AND ${lastItemKey("inventory_code_results_mirror.code_hash")} IS NOT NULL;
  UPDATE inventory_terminal_state SET
    progress_cursor = COALESCE(${at(PAGE, "$.nextCursor")}, progress_cursor),
    progress_result_revision = ${at(PAGE, "$.resultRevision")}
  WHERE inventory_id = NEW.inventory_id AND snapshot_id = NEW.snapshot_id AND device_id = NEW.device_id
    AND progress_cursor IS NEW.requested_cursor AND progress_result_revision = NEW.prior_result_revision;
END`;

export const INVENTORY_RECEIPT_TABLES_SQL: Readonly<Record<number, string>> = {
  96: `CREATE TABLE IF NOT EXISTS inventory_event_claim_outcomes_mirror (
  inventory_id TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  source_event_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  winning_event_id TEXT NOT NULL,
  winning_device_id TEXT NOT NULL,
  winning_scanned_at TEXT NOT NULL,
  result_revision INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (inventory_id, snapshot_id, source_event_id, code_hash)
)`,
  97: ackReceiptTable("inventory_sync_ack_receipts"),
  98: `DROP TRIGGER IF EXISTS inventory_sync_validate_ack`,
  99: VALIDATE_ACK,
  100: `DROP TRIGGER IF EXISTS inventory_sync_apply_ack`,
  101: APPLY_ACK,
  102: progressReceiptTable("inventory_progress_receipts", ""),
  103: `DROP TRIGGER IF EXISTS inventory_progress_validate_page`,
  104: VALIDATE_PAGE,
  105: `DROP TRIGGER IF EXISTS inventory_progress_apply_page`,
  106: APPLY_PAGE,
  107: ackReceiptTable("inventory_sync_ack_receipts_v2"),
  108: VALIDATE_ACK_V2,
  109: copyAck("inventory_sync_apply_ack_v2", "inventory_sync_ack_receipts_v2"),
  110: progressReceiptTable(
    "inventory_progress_receipts_v2",
    "\n  pointer_key TEXT NOT NULL,\n  pointer_value TEXT NOT NULL,\n  credential_ownership TEXT NOT NULL,",
  ),
  111: supersededTrigger("inventory_progress_validate_page_v2", "BEFORE", "inventory_progress_receipts_v2"),
  112: APPLY_PAGE_V2,
  113: EVENT_FACTS_V3,
  114: supersededTrigger("inventory_progress_validate_civil_date_v3", "BEFORE", "inventory_progress_receipts_v2"),
  115: ITEM_FACTS_V4,
  124: supersededTrigger("inventory_repack_invalidate_ack_v1", "AFTER", "inventory_sync_ack_receipts"),
  125: supersededTrigger("inventory_repack_invalidate_progress_v1", "AFTER", "inventory_progress_receipts_v2"),
  126: supersededTrigger("inventory_repack_invalidate_ack_v2", "AFTER", "inventory_sync_ack_receipts"),
  127: supersededTrigger("inventory_repack_invalidate_progress_v2", "AFTER", "inventory_progress_receipts_v2"),
  137: ackReceiptTable("inventory_sync_ack_receipts_v3"),
  138: REJECT_CHANGED_ACK,
  139: VALIDATE_ACK_V3,
  140: copyAck("inventory_sync_apply_ack_v3", "inventory_sync_ack_receipts_v3"),
  143: `DROP TRIGGER IF EXISTS inventory_progress_validate_page_v2`,
  144: `DROP TRIGGER IF EXISTS inventory_progress_validate_civil_date_v3`,
  145: supersededTrigger("inventory_progress_validate_page_v3", "BEFORE", "inventory_progress_receipts_v2"),
  146: civilDate("inventory_progress_validate_civil_date_v4"),
  147: supersededTrigger("inventory_progress_apply_admin_corrections_v1", "AFTER", "inventory_progress_receipts_v2"),
  150: `DROP TRIGGER IF EXISTS inventory_repack_invalidate_ack_v1`,
  151: `DROP TRIGGER IF EXISTS inventory_repack_invalidate_ack_v2`,
  152: invalidateBoxes("inventory_repack_invalidate_ack_v3", "inventory_sync_ack_receipts", LOST_IN_ANSWER),
  153: `DROP TRIGGER IF EXISTS inventory_repack_invalidate_progress_v1`,
  154: `DROP TRIGGER IF EXISTS inventory_repack_invalidate_progress_v2`,
  155: invalidateBoxes("inventory_repack_invalidate_progress_v3", "inventory_progress_receipts_v2", LOST_IN_PAGE),
  158: `DROP TRIGGER IF EXISTS inventory_progress_validate_page_v3`,
  159: VALIDATE_PAGE_V4,
  160: `DROP TRIGGER IF EXISTS inventory_progress_apply_admin_corrections_v1`,
  161: ADMIN_CORRECTIONS_V2,
  327: `DROP TRIGGER IF EXISTS inventory_progress_validate_page_v4`,
  328: VALIDATE_PAGE_V4_SAME_PAGE,
};
