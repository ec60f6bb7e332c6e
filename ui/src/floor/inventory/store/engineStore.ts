// The inventory engine's reads and writes of the local store: snapshot
// codes of the active snapshot, claims, events, the terminal row and the
// outbox. Each is one statement with bound values; the engine decides the
// order and checks what it reads back.
import type { SqlValue, StationDb } from "../../../store/station-db";
import type { InventoryLocalClaim } from "../protocol/classify";
import { INVENTORY_SOURCE_STATUSES, type InventorySnapshotCode } from "../protocol/records";

export const SNAPSHOT_STATUS_INVALID = "inventory snapshot status is invalid";
export const EVENT_VERDICT_INVALID = "inventory event verdict is invalid";
export const EVENT_COMMIT_STATE_INVALID = "inventory event commit state is invalid";
export const WINNER_INCOMPLETE = "inventory duplicate winner evidence is incomplete";

export interface SnapshotKey {
  inventoryId: string;
  snapshotId: string;
}

export type StoredVerdict = "expected" | "protected" | "known-ineligible" | "unknown" | "duplicate" | "invalid" | "repack-action";
const VERDICTS: readonly string[] = ["expected", "protected", "known-ineligible", "unknown", "duplicate", "invalid", "repack-action"];
export type CommitState = "pending" | "committed" | "failed";
const COMMIT_STATES: readonly string[] = ["pending", "committed", "failed"];

export interface Winner {
  codeHash: string;
  eventId: string;
  deviceId: string;
  scannedAt: string;
}

export interface EventRow {
  eventId: string;
  deviceId: string;
  deviceSequence: number;
  operatorId: string;
  scannedAt: string;
  kind: string;
  normalizedIdentity: string;
  codeHash: string | null;
  rawPayload: string | null;
  activeProductionDate: string | null;
  localVerdict: StoredVerdict;
  commitState: CommitState;
  auditVersion: number;
  winner: Winner | null;
}

interface RawEventRow {
  event_id: string;
  device_id: string;
  device_sequence: number;
  operator_id: string;
  scanned_at: string;
  kind: string;
  normalized_identity: string;
  code_hash: string | null;
  raw_payload: string | null;
  active_production_date: string | null;
  local_verdict: string;
  commit_state: string;
  legacy_audit_version: number;
  duplicate_winner_code_hash: string | null;
  duplicate_winner_event_id: string | null;
  duplicate_winner_device_id: string | null;
  duplicate_winner_scanned_at: string | null;
}

// An event the recovery must finish or fail: legacy (written before events
// were audited), or audited and still pending.
const RECOVERY_DUE = `(legacy_audit_version = 0 AND commit_state IN ('pending', 'committed') AND kind <> 'repack_action')
  OR (commit_state = 'pending' AND legacy_audit_version = 1)`;

export const EVENT_COLUMNS = `event_id, device_id, device_sequence, operator_id, scanned_at, kind, normalized_identity, code_hash, raw_payload,
  active_production_date, local_verdict, commit_state, legacy_audit_version, duplicate_winner_code_hash, duplicate_winner_event_id,
  duplicate_winner_device_id, duplicate_winner_scanned_at`;

export function eventOf(r: RawEventRow): EventRow {
  if (!VERDICTS.includes(r.local_verdict)) throw new Error(EVENT_VERDICT_INVALID);
  if (!COMMIT_STATES.includes(r.commit_state)) throw new Error(EVENT_COMMIT_STATE_INVALID);
  const parts = [r.duplicate_winner_code_hash, r.duplicate_winner_event_id, r.duplicate_winner_device_id, r.duplicate_winner_scanned_at];
  const set = parts.filter((p) => p !== null).length;
  if (set !== 0 && set !== 4) throw new Error(WINNER_INCOMPLETE);
  return {
    eventId: r.event_id,
    deviceId: r.device_id,
    deviceSequence: Number(r.device_sequence),
    operatorId: r.operator_id,
    scannedAt: r.scanned_at,
    kind: r.kind,
    normalizedIdentity: r.normalized_identity,
    codeHash: r.code_hash,
    rawPayload: r.raw_payload,
    activeProductionDate: r.active_production_date,
    localVerdict: r.local_verdict as StoredVerdict,
    commitState: r.commit_state as CommitState,
    auditVersion: Number(r.legacy_audit_version),
    winner:
      set === 4
        ? { codeHash: parts[0]!, eventId: parts[1]!, deviceId: parts[2]!, scannedAt: parts[3]! }
        : null,
  };
}

export async function readEvent(db: StationDb, key: SnapshotKey, eventId: string): Promise<EventRow | null> {
  const rows = await db.all<RawEventRow>(
    `SELECT ${EVENT_COLUMNS} FROM inventory_scan_events_mirror WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?`,
    [key.inventoryId, key.snapshotId, eventId],
  );
  return rows[0] ? eventOf(rows[0]) : null;
}

/**
 * This station's events of one identity, by sequence, device and event id,
 * and, with `dueExcept`, whether an event other than that one is left for
 * the recovery (legacy, or still pending): both from one pass over the
 * snapshot's events.
 */
export async function readIdentityEvents(
  db: StationDb,
  key: SnapshotKey,
  identity: string,
  dueExcept: string | null,
): Promise<{ events: EventRow[]; recoveryDue: boolean }> {
  const rows = await db.all<RawEventRow & { of_identity: number }>(
    `SELECT ${EVENT_COLUMNS}, normalized_identity = ? AS of_identity FROM inventory_scan_events_mirror
     WHERE inventory_id = ? AND snapshot_id = ? AND (normalized_identity = ? OR (? IS NOT NULL AND event_id <> ? AND (${RECOVERY_DUE})))
     ORDER BY device_sequence, device_id, event_id`,
    [identity, key.inventoryId, key.snapshotId, identity, dueExcept, dueExcept],
  );
  const events = rows.filter((r) => Number(r.of_identity) === 1).map(eventOf);
  return { events, recoveryDue: rows.some((r) => Number(r.of_identity) !== 1) };
}

export async function readEvents(db: StationDb, key: SnapshotKey, where: string, values: SqlValue[], order: string): Promise<EventRow[]> {
  const rows = await db.all<RawEventRow>(
    `SELECT ${EVENT_COLUMNS} FROM inventory_scan_events_mirror WHERE inventory_id = ? AND snapshot_id = ? AND (${where}) ORDER BY ${order}`,
    [key.inventoryId, key.snapshotId, ...values],
  );
  return rows.map(eventOf);
}

// ---- Snapshot codes

interface CodeRow {
  code_hash: string;
  canonical_raw: string;
  gtin14: string;
  serial: string;
  source_status: string;
  source_state: string | null;
  source_production_date: string | null;
  parent_sscc: string | null;
  expected: number;
  protected: number;
}

function codeOf(r: CodeRow): InventorySnapshotCode {
  if (!(INVENTORY_SOURCE_STATUSES as readonly string[]).includes(r.source_status)) throw new Error(SNAPSHOT_STATUS_INVALID);
  return {
    codeHash: r.code_hash,
    canonicalRaw: r.canonical_raw,
    gtin14: r.gtin14,
    serial: r.serial,
    sourceStatus: r.source_status as InventorySnapshotCode["sourceStatus"],
    sourceState: r.source_state,
    sourceProductionDate: r.source_production_date,
    parentSscc: r.parent_sscc,
    expected: Number(r.expected) === 1,
    protected: Number(r.protected) === 1,
  };
}

// Codes of the snapshot only while it is the inventory's active one.
const ACTIVE_CODES = `SELECT c.code_hash, c.canonical_raw, c.gtin14, c.serial, c.source_status, c.source_state, c.source_production_date,
  c.parent_sscc, c.expected, c.protected
  FROM inventory_snapshot_codes_mirror c
  JOIN inventory_task_mirror t ON t.inventory_id = ? AND t.active_snapshot_id = c.snapshot_id
  WHERE c.snapshot_id = ?`;

export async function readSnapshotCode(db: StationDb, key: SnapshotKey, codeHash: string): Promise<InventorySnapshotCode | null> {
  const rows = await db.all<CodeRow>(`${ACTIVE_CODES} AND c.code_hash = ?`, [key.inventoryId, key.snapshotId, codeHash]);
  return rows[0] ? codeOf(rows[0]) : null;
}

export async function readBoxChildren(db: StationDb, key: SnapshotKey, sscc: string): Promise<InventorySnapshotCode[]> {
  const rows = await db.all<CodeRow>(`${ACTIVE_CODES} AND c.parent_sscc = ? ORDER BY c.code_hash`, [key.inventoryId, key.snapshotId, sscc]);
  return rows.map(codeOf);
}

// ---- Results (claims)

export interface ResultRow {
  codeHash: string;
  firstEventId: string | null;
  winningDeviceId: string;
  winningScannedAt: string;
  originClassification: string;
  /** The first event's state when it is one of this station's events; null when the result came from the server. */
  localState: CommitState | null;
  localAudit: number | null;
  localSequence: number | null;
}

interface RawResultRow {
  code_hash: string;
  first_accepted_event_id: string | null;
  winning_device_id: string;
  winning_scanned_at: string;
  origin_classification: string;
  commit_state: string | null;
  legacy_audit_version: number | null;
  device_sequence: number | null;
}

const RESULTS = `SELECT r.code_hash, r.first_accepted_event_id, r.winning_device_id, r.winning_scanned_at, r.origin_classification,
  e.commit_state, e.legacy_audit_version, e.device_sequence
  FROM inventory_code_results_mirror r
  LEFT JOIN inventory_scan_events_mirror e
    ON e.inventory_id = r.inventory_id AND e.snapshot_id = r.snapshot_id AND e.event_id = r.first_accepted_event_id
  WHERE r.inventory_id = ? AND r.snapshot_id = ?`;

const resultOf = (r: RawResultRow): ResultRow => ({
  codeHash: r.code_hash,
  firstEventId: r.first_accepted_event_id,
  winningDeviceId: r.winning_device_id,
  winningScannedAt: r.winning_scanned_at,
  originClassification: r.origin_classification,
  localState: r.commit_state === null ? null : (r.commit_state as CommitState),
  localAudit: r.legacy_audit_version === null ? null : Number(r.legacy_audit_version),
  localSequence: r.device_sequence === null ? null : Number(r.device_sequence),
});

export async function readResult(db: StationDb, key: SnapshotKey, codeHash: string): Promise<ResultRow | null> {
  const rows = await db.all<RawResultRow>(`${RESULTS} AND r.code_hash = ?`, [key.inventoryId, key.snapshotId, codeHash]);
  return rows[0] ? resultOf(rows[0]) : null;
}

/** The results of the box's children in the active snapshot, by code hash. */
export async function readBoxResults(db: StationDb, key: SnapshotKey, sscc: string): Promise<ResultRow[]> {
  const rows = await db.all<RawResultRow>(
    `${RESULTS} AND r.code_hash IN (SELECT c.code_hash FROM inventory_snapshot_codes_mirror c
       JOIN inventory_task_mirror t ON t.inventory_id = ? AND t.active_snapshot_id = c.snapshot_id
       WHERE c.snapshot_id = ? AND c.parent_sscc = ?) ORDER BY r.code_hash`,
    [key.inventoryId, key.snapshotId, key.inventoryId, key.snapshotId, sscc],
  );
  return rows.map(resultOf);
}

export async function readResultsOf(db: StationDb, key: SnapshotKey, eventId: string): Promise<ResultRow[]> {
  const rows = await db.all<RawResultRow>(`${RESULTS} AND r.first_accepted_event_id = ? ORDER BY r.code_hash`, [
    key.inventoryId,
    key.snapshotId,
    eventId,
  ]);
  return rows.map(resultOf);
}

/**
 * The claim a scan meets: a result whose first event is one of this
 * station's pending or committed events, or a result another station won
 * (stored from the server), which no scan here can take either.
 */
export function claimOf(result: ResultRow | null): InventoryLocalClaim | null {
  if (result === null || result.firstEventId === null) return null;
  const local = result.localState;
  if (local !== null && local !== "pending" && local !== "committed") return null;
  return { codeHash: result.codeHash, eventId: result.firstEventId, deviceId: result.winningDeviceId, scannedAt: result.winningScannedAt };
}

export async function deleteResultsOf(db: StationDb, key: SnapshotKey, eventId: string): Promise<void> {
  await db.run("DELETE FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ?", [
    key.inventoryId,
    key.snapshotId,
    eventId,
  ]);
}

export interface NewClaim {
  codeHash: string;
  origin: string;
}

export interface Statement {
  sql: string;
  values: SqlValue[];
}

/**
 * Claims each code for the event in one statement; a code claimed before
 * keeps its first claimer, so the statement's change count is the number of
 * codes the event won.
 */
export function claimsInsert(key: SnapshotKey, event: EventRow, claims: readonly NewClaim[]): Statement {
  return {
    sql: `INSERT INTO inventory_code_results_mirror (
         inventory_id, snapshot_id, code_hash, first_accepted_event_id, winning_device_id, winning_scanned_at,
         observed_production_date, classification, origin_classification, updated_at
       ) SELECT ?, ?, json_extract(c.value, '$.codeHash'), ?, ?, ?, ?, json_extract(c.value, '$.origin'), json_extract(c.value, '$.origin'), ?
         FROM json_each(?) c WHERE true
       ON CONFLICT (inventory_id, snapshot_id, code_hash) DO NOTHING`,
    values: [
      key.inventoryId,
      key.snapshotId,
      event.eventId,
      event.deviceId,
      event.scannedAt,
      event.activeProductionDate,
      event.scannedAt,
      JSON.stringify(claims.map((c) => ({ codeHash: c.codeHash, origin: c.origin }))),
    ],
  };
}

export async function claimCodes(db: StationDb, key: SnapshotKey, event: EventRow, claims: readonly NewClaim[]): Promise<void> {
  if (claims.length === 0) return;
  const insert = claimsInsert(key, event, claims);
  await db.run(insert.sql, insert.values);
}

// ---- Events

/** The event row as reserved: "pending", audited, with its verdict and winner as given. */
export function eventInsert(key: SnapshotKey, event: EventRow): Statement {
  const w = event.winner;
  return {
    sql: `INSERT INTO inventory_scan_events_mirror (
       inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind, normalized_identity, code_hash,
       raw_payload, active_production_date, local_verdict, commit_state, legacy_audit_version,
       duplicate_winner_code_hash, duplicate_winner_event_id, duplicate_winner_device_id, duplicate_winner_scanned_at
     ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 1, ?, ?, ?, ?)`,
    values: [
      key.inventoryId,
      key.snapshotId,
      event.eventId,
      event.deviceId,
      event.deviceSequence,
      event.operatorId,
      event.scannedAt,
      event.kind,
      event.normalizedIdentity,
      event.codeHash,
      event.rawPayload,
      event.activeProductionDate,
      event.localVerdict,
      w?.codeHash ?? null,
      w?.eventId ?? null,
      w?.deviceId ?? null,
      w?.scannedAt ?? null,
    ],
  };
}

/** True while the outbox row of the event holds exactly this sequence and payload. */
export function outboxHolds(key: SnapshotKey, event: EventRow, payloadJson: string): Statement {
  return {
    sql: `EXISTS (SELECT 1 FROM inventory_outbox o WHERE o.inventory_id = ? AND o.snapshot_id = ? AND o.event_id = ?
      AND o.device_sequence = ? AND o.payload_json = ?)`,
    values: [key.inventoryId, key.snapshotId, event.eventId, event.deviceSequence, payloadJson],
  };
}

// ---- Outbox

export interface OutboxRow {
  deviceSequence: number;
  payloadJson: string;
}

export async function readOutboxRow(db: StationDb, key: SnapshotKey, eventId: string): Promise<OutboxRow | null> {
  const rows = await db.all<{ device_sequence: number; payload_json: string }>(
    "SELECT device_sequence, payload_json FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?",
    [key.inventoryId, key.snapshotId, eventId],
  );
  return rows[0] ? { deviceSequence: Number(rows[0].device_sequence), payloadJson: rows[0].payload_json } : null;
}

export function outboxInsert(key: SnapshotKey, event: EventRow, payloadJson: string, condition = "1"): { sql: string; values: SqlValue[] } {
  return {
    sql: `INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at)
          SELECT ?, ?, ?, ?, ?, ? WHERE ${condition}`,
    values: [key.inventoryId, key.snapshotId, event.eventId, event.deviceSequence, payloadJson, event.scannedAt],
  };
}

// ---- Terminal row

/** Takes `sequence` as the device's next one: changes the row only while it still holds that value. */
export function sequenceRaise(key: SnapshotKey, deviceId: string, sequence: number, at: string): Statement {
  return {
    sql: `UPDATE inventory_terminal_state SET next_device_sequence = next_device_sequence + 1, updated_at = ?
     WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ? AND next_device_sequence = ?`,
    values: [at, key.inventoryId, key.snapshotId, deviceId, sequence],
  };
}

export interface TerminalRow {
  operatorId: string | null;
  activeProductionDate: string | null;
  nextDeviceSequence: number;
}

export async function readTerminal(db: StationDb, key: SnapshotKey, deviceId: string): Promise<TerminalRow | null> {
  const rows = await db.all<{ operator_id: string | null; active_production_date: string | null; next_device_sequence: number }>(
    `SELECT operator_id, active_production_date, next_device_sequence FROM inventory_terminal_state
     WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ?`,
    [key.inventoryId, key.snapshotId, deviceId],
  );
  const r = rows[0];
  return r ? { operatorId: r.operator_id, activeProductionDate: r.active_production_date, nextDeviceSequence: Number(r.next_device_sequence) } : null;
}

// ---- What a new scan starts from

export interface ScanStart {
  terminal: TerminalRow | null;
  /** A leave of the snapshot by this device is under way. */
  leavePending: boolean;
  /** The device has any event in the snapshot. */
  anyEvent: boolean;
}

const SNAPSHOT_EVENTS = "SELECT 1 FROM inventory_scan_events_mirror e WHERE e.inventory_id = ? AND e.snapshot_id = ?";

/** The terminal row, a pending leave and whether the device has any event, in one statement. */
export async function readScanStart(db: StationDb, key: SnapshotKey, deviceId: string): Promise<ScanStart> {
  const k = [key.inventoryId, key.snapshotId];
  const rows = await db.all<{
    operator_id: string | null;
    active_production_date: string | null;
    next_device_sequence: number | null;
    leave_pending: number;
    any_event: number;
  }>(
    `SELECT t.operator_id, t.active_production_date, t.next_device_sequence,
       EXISTS (SELECT 1 FROM offline_grant_inventory_leave_intents l
         WHERE l.inventory_id = ? AND l.snapshot_id = ? AND l.device_id = ? AND l.left_at IS NULL) AS leave_pending,
       EXISTS (${SNAPSHOT_EVENTS} AND e.device_id = ?) AS any_event
     FROM (SELECT 1) LEFT JOIN inventory_terminal_state t ON t.inventory_id = ? AND t.snapshot_id = ? AND t.device_id = ?`,
    [...k, deviceId, ...k, deviceId, ...k, deviceId],
  );
  const r = rows[0];
  const terminal =
    r && r.next_device_sequence !== null
      ? { operatorId: r.operator_id, activeProductionDate: r.active_production_date, nextDeviceSequence: Number(r.next_device_sequence) }
      : null;
  return { terminal, leavePending: Number(r?.leave_pending) === 1, anyEvent: Number(r?.any_event) === 1 };
}
