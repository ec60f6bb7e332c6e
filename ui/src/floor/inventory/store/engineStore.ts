// The inventory engine's reads and writes of the local store: snapshot
// codes of the active snapshot, claims, events, the terminal row and the
// outbox. A scan's facts are gathered in one call, every read started at
// once; its outcome is written by one batch that this file builds; the
// recovery reads what it checks a stored event on in one call and writes
// through the same batch. All values are bound; the engine decides.
import { EXPECTED_CHANGES_MISSED, type AtomicStatementInput, type SqlValue, type StationDb } from "../../../store/station-db";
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

// The events the recovery must finish or fail: legacy ones (written before
// events were audited), and audited ones still pending.
const LEGACY_DUE = "legacy_audit_version = 0 AND commit_state IN ('pending', 'committed') AND kind <> 'repack_action'";
const PENDING_DUE = "commit_state = 'pending' AND legacy_audit_version = 1";
const RECOVERY_DUE = `(${LEGACY_DUE}) OR (${PENDING_DUE})`;

const EVENT_COLUMNS = `event_id, device_id, device_sequence, operator_id, scanned_at, kind, normalized_identity, code_hash, raw_payload,
  active_production_date, local_verdict, commit_state, legacy_audit_version, duplicate_winner_code_hash, duplicate_winner_event_id,
  duplicate_winner_device_id, duplicate_winner_scanned_at`;

function eventOf(r: RawEventRow): EventRow {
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

async function readEvent(db: StationDb, key: SnapshotKey, eventId: string): Promise<EventRow | null> {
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
async function readIdentityEvents(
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
async function readBoxResults(db: StationDb, key: SnapshotKey, sscc: string): Promise<ResultRow[]> {
  const rows = await db.all<RawResultRow>(
    `${RESULTS} AND r.code_hash IN (SELECT c.code_hash FROM inventory_snapshot_codes_mirror c
       JOIN inventory_task_mirror t ON t.inventory_id = ? AND t.active_snapshot_id = c.snapshot_id
       WHERE c.snapshot_id = ? AND c.parent_sscc = ?) ORDER BY r.code_hash`,
    [key.inventoryId, key.snapshotId, key.inventoryId, key.snapshotId, sscc],
  );
  return rows.map(resultOf);
}

async function readResultsOf(db: StationDb, key: SnapshotKey, eventId: string): Promise<ResultRow[]> {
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


// ---- Outbox and terminal row

interface OutboxRow {
  deviceSequence: number;
  payloadJson: string;
}

async function readOutboxRow(db: StationDb, key: SnapshotKey, eventId: string): Promise<OutboxRow | null> {
  const rows = await db.all<{ device_sequence: number; payload_json: string }>(
    "SELECT device_sequence, payload_json FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?",
    [key.inventoryId, key.snapshotId, eventId],
  );
  return rows[0] ? { deviceSequence: Number(rows[0].device_sequence), payloadJson: rows[0].payload_json } : null;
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

// The station's active production date in the snapshot (a new terminal row starts at sequence 1).
function terminalDateStatement(key: SnapshotKey, deviceId: string, operatorId: string, date: string | null, at: string): AtomicStatementInput {
  return {
    sql: `INSERT INTO inventory_terminal_state (inventory_id, snapshot_id, device_id, operator_id, active_production_date, next_device_sequence, updated_at)
          VALUES (?, ?, ?, ?, ?, 1, ?)
          ON CONFLICT (inventory_id, snapshot_id, device_id) DO UPDATE SET
            operator_id = excluded.operator_id, active_production_date = excluded.active_production_date, updated_at = excluded.updated_at`,
    values: [key.inventoryId, key.snapshotId, deviceId, operatorId, date, at],
  };
}

export async function writeTerminalDate(db: StationDb, key: SnapshotKey, deviceId: string, operatorId: string, date: string, at: string): Promise<void> {
  const upsert = terminalDateStatement(key, deviceId, operatorId, date, at);
  await db.run(upsert.sql, upsert.values);
}

/** Names the operator on the terminal row when the row exists and names another. */
export async function writeTerminalOperator(db: StationDb, key: SnapshotKey, deviceId: string, operatorId: string, at: string): Promise<void> {
  await db.run(
    `UPDATE inventory_terminal_state SET operator_id = ?, updated_at = ?
     WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ? AND operator_id IS NOT ?`,
    [operatorId, at, key.inventoryId, key.snapshotId, deviceId, operatorId],
  );
}

// ---- What a scan decides on

export interface ScanStart {
  terminal: TerminalRow | null;
  /** A leave of the snapshot by this device is under way. */
  leavePending: boolean;
  /** The device has any event in the snapshot. */
  anyEvent: boolean;
}

/** The terminal row, a pending leave and whether the device has any event, in one statement. */
async function readScanStart(db: StationDb, key: SnapshotKey, deviceId: string): Promise<ScanStart> {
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
       EXISTS (SELECT 1 FROM inventory_scan_events_mirror e WHERE e.inventory_id = ? AND e.snapshot_id = ? AND e.device_id = ?) AS any_event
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

/** The code or box a verdict is decided on, and the identity whose events count. */
export interface FactsWanted {
  codeHash: string | null;
  sscc: string | null;
  identity: string;
  /** The scan's own event id, when the facts also ask whether the recovery has work. */
  dueExcept: string | null;
}

/**
 * What a verdict and its duplicate evidence are decided on: the snapshot
 * code of an item or the children of a box, the results (claims) of those
 * codes, and this station's events of the identity.
 */
export interface ScanFacts {
  codes: Map<string, InventorySnapshotCode | null>;
  children: Map<string, InventorySnapshotCode[]>;
  results: Map<string, ResultRow | null>;
  identityEvents: EventRow[];
  /** Asked only for a scan: an event other than the scan's own is left for the recovery. */
  recoveryDue: boolean;
}

const noFacts = (): ScanFacts => ({ codes: new Map(), children: new Map(), results: new Map(), identityEvents: [], recoveryDue: false });

/**
 * Reads started together and answered in the order given: the first of them
 * to fail, in that order, is the failure, where reading one after another
 * would have met it; none is left failing unheard.
 */
async function inOrder<T extends readonly unknown[]>(reads: { [K in keyof T]: Promise<T[K]> }): Promise<T> {
  const settled = await Promise.allSettled(reads);
  return settled.map((s) => {
    if (s.status === "rejected") throw s.reason;
    return s.value;
  }) as unknown as T;
}

// Every read goes out at once; none needs another's answer.
async function readFacts(db: StationDb, key: SnapshotKey, want: FactsWanted | null): Promise<ScanFacts> {
  if (want === null) return noFacts();
  const [code, result, children, boxResults, identity] = await inOrder([
    want.codeHash === null ? Promise.resolve(null) : readSnapshotCode(db, key, want.codeHash),
    want.codeHash === null ? Promise.resolve(null) : readResult(db, key, want.codeHash),
    want.sscc === null ? Promise.resolve([]) : readBoxChildren(db, key, want.sscc),
    want.sscc === null ? Promise.resolve([]) : readBoxResults(db, key, want.sscc),
    readIdentityEvents(db, key, want.identity, want.dueExcept),
  ] as const);
  const facts = noFacts();
  if (want.codeHash !== null) {
    facts.codes.set(want.codeHash, code);
    facts.results.set(want.codeHash, result);
  }
  if (want.sscc !== null) {
    facts.children.set(want.sscc, children);
    const byHash = new Map(boxResults.map((r) => [r.codeHash, r]));
    for (const kid of children) facts.results.set(kid.codeHash, byHash.get(kid.codeHash) ?? null);
  }
  facts.identityEvents = identity.events;
  facts.recoveryDue = identity.recoveryDue;
  return facts;
}

/** Whose scan it is and what it needs; `want` is null for a scan the station cannot take. */
export interface ScanAsk {
  eventId: string;
  deviceId: string;
  want: FactsWanted | null;
}

/**
 * Every read a scan decides on, started together: the event of its id with,
 * for a retry, its outbox row and the results it already owns; the terminal
 * row with a pending leave; and the facts. Each is awaited where its check
 * comes, so the checks keep their order and a failed read surfaces where it
 * would one read after another.
 */
export interface StartedScan {
  existing: Promise<EventRow | null>;
  /** Null for a new event. */
  stored: Promise<StoredEvent | null>;
  start: Promise<ScanStart>;
  facts: Promise<ScanFacts>;
}

export function startScanReads(db: StationDb, key: SnapshotKey, ask: ScanAsk): StartedScan {
  const existing = readEvent(db, key, ask.eventId);
  const scan: StartedScan = {
    existing,
    stored: existing.then((e) => (e === null ? null : readStoredEvent(db, key, e.eventId, null))),
    start: readScanStart(db, key, ask.deviceId),
    facts: readFacts(db, key, ask.want),
  };
  // A read nobody comes to await (an earlier check already answered) fails quietly.
  for (const read of Object.values(scan)) read.catch(() => undefined);
  return scan;
}

// ---- What the recovery works on

export interface RecoveryWork {
  /** By sequence, device and event id. */
  legacy: EventRow[];
  /** By device, sequence and event id. */
  pending: EventRow[];
  /** The task's GTIN-14 from the active manifest, read only when a legacy event needs it. */
  taskGtin14: string | null;
}

async function readTaskGtin(db: StationDb, key: SnapshotKey): Promise<string | null> {
  const rows = await db.all<{ manifest: string | null }>(
    "SELECT active_manifest_json AS manifest FROM inventory_task_mirror WHERE inventory_id = ? AND active_snapshot_id = ?",
    [key.inventoryId, key.snapshotId],
  );
  try {
    const gtin = (JSON.parse(rows[0]?.manifest ?? "null") as { gtin14?: unknown } | null)?.gtin14;
    return typeof gtin === "string" ? gtin : null;
  } catch {
    return null;
  }
}

export async function readRecoveryWork(db: StationDb, key: SnapshotKey): Promise<RecoveryWork> {
  const [legacy, pending] = await inOrder([
    readEvents(db, key, LEGACY_DUE, [], "device_sequence, device_id, event_id"),
    readEvents(db, key, PENDING_DUE, [], "device_id, device_sequence, event_id"),
  ] as const);
  return { legacy, pending, taskGtin14: legacy.length > 0 ? await readTaskGtin(db, key) : null };
}

/** What a stored event is checked on: its outbox row, the results it owns, and the facts asked for. */
export interface StoredEvent {
  outbox: OutboxRow | null;
  owned: ResultRow[];
  facts: ScanFacts;
}

export async function readStoredEvent(db: StationDb, key: SnapshotKey, eventId: string, want: FactsWanted | null): Promise<StoredEvent> {
  const [outbox, owned, facts] = await inOrder([readOutboxRow(db, key, eventId), readResultsOf(db, key, eventId), readFacts(db, key, want)] as const);
  return { outbox, owned, facts };
}

/** A failed event has no committed, audited replacement of its identity that claims or stays unknown. */
export async function readRescanDue(db: StationDb, key: SnapshotKey): Promise<boolean> {
  const orphans = await db.all(
    `SELECT 1 FROM inventory_scan_events_mirror f
     WHERE f.inventory_id = ? AND f.snapshot_id = ? AND f.commit_state = 'failed'
       AND NOT EXISTS (
         SELECT 1 FROM inventory_scan_events_mirror r
         WHERE r.inventory_id = f.inventory_id AND r.snapshot_id = f.snapshot_id AND r.normalized_identity = f.normalized_identity
           AND r.commit_state = 'committed' AND r.legacy_audit_version = 1
           AND r.local_verdict IN ('expected', 'protected', 'known-ineligible', 'unknown'))
     LIMIT 1`,
    [key.inventoryId, key.snapshotId],
  );
  return orphans.length > 0;
}

// ---- Writing an outcome

export interface NewClaim {
  codeHash: string;
  origin: string;
}

/**
 * An event as it is to be committed (its audit version included), and what
 * its write does: a new event takes its device sequence and is inserted,
 * after its date is made the station's active one with `setsDate`; an event
 * already reserved ("pending") takes its verdict and winner; the claims are
 * made, `won` of them taken by this event; the outbox row is inserted unless
 * one holding this payload is kept.
 */
export interface ScanOutcome {
  event: EventRow;
  reserve: boolean;
  setsDate: boolean;
  claims: readonly NewClaim[];
  won: number;
  payload: string;
  keepOutbox: boolean;
}

const decided = (allow: boolean) =>
  `EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ? AND json_extract(d.decision_json, '$.allow') = ${allow ? 1 : 0})`;

const eventKey = (key: SnapshotKey, event: EventRow): SqlValue[] => [key.inventoryId, key.snapshotId, event.eventId];

const winnerValues = (w: Winner | null): SqlValue[] => [w?.codeHash ?? null, w?.eventId ?? null, w?.deviceId ?? null, w?.scannedAt ?? null];

// A new event takes its device sequence (its date made the station's active
// one first, with `setsDate`) and is inserted "pending"; a reserved one takes
// its verdict and winner. Each must change one row.
function reservation(key: SnapshotKey, outcome: ScanOutcome): AtomicStatementInput[] {
  const { event } = outcome;
  if (!outcome.reserve) {
    return [
      {
        sql: `UPDATE inventory_scan_events_mirror SET local_verdict = ?, duplicate_winner_code_hash = ?, duplicate_winner_event_id = ?,
                duplicate_winner_device_id = ?, duplicate_winner_scanned_at = ?
              WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'`,
        values: [event.localVerdict, ...winnerValues(event.winner), ...eventKey(key, event)],
        expectedChanges: 1,
      },
    ];
  }
  const date = outcome.setsDate ? [terminalDateStatement(key, event.deviceId, event.operatorId, event.activeProductionDate, event.scannedAt)] : [];
  return [
    ...date,
    {
      sql: `UPDATE inventory_terminal_state SET next_device_sequence = next_device_sequence + 1, updated_at = ?
            WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ? AND next_device_sequence = ?`,
      values: [event.scannedAt, key.inventoryId, key.snapshotId, event.deviceId, event.deviceSequence],
      expectedChanges: 1,
    },
    {
      sql: `INSERT INTO inventory_scan_events_mirror (
              inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind, normalized_identity, code_hash,
              raw_payload, active_production_date, local_verdict, commit_state, legacy_audit_version,
              duplicate_winner_code_hash, duplicate_winner_event_id, duplicate_winner_device_id, duplicate_winner_scanned_at
            ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 1, ?, ?, ?, ?)`,
      values: [
        ...eventKey(key, event),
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
        ...winnerValues(event.winner),
      ],
      expectedChanges: 1,
    },
  ];
}

// A code claimed before keeps its first claimer, so the change count is the number of codes the event won.
function claimsOf(key: SnapshotKey, outcome: ScanOutcome): AtomicStatementInput[] {
  const { event } = outcome;
  if (outcome.claims.length === 0) return [];
  return [
    {
      sql: `INSERT INTO inventory_code_results_mirror (
              inventory_id, snapshot_id, code_hash, first_accepted_event_id, winning_device_id, winning_scanned_at,
              observed_production_date, classification, origin_classification, updated_at
            ) SELECT ?, ?, json_extract(c.value, '$.codeHash'), ?, ?, ?, ?, json_extract(c.value, '$.origin'), json_extract(c.value, '$.origin'), ?
              FROM json_each(?) c WHERE true
            ON CONFLICT (inventory_id, snapshot_id, code_hash) DO NOTHING`,
      values: [
        ...eventKey(key, event),
        event.deviceId,
        event.scannedAt,
        event.activeProductionDate,
        event.scannedAt,
        JSON.stringify(outcome.claims.map((c) => ({ codeHash: c.codeHash, origin: c.origin }))),
      ],
      expectedChanges: outcome.won,
    },
  ];
}

// The outbox row (under grants only when the decision allows) and the move
// to "committed", which needs the row to hold the event's sequence and
// payload; under grants a denial drops the claims and fails the event.
function delivery(key: SnapshotKey, outcome: ScanOutcome, underGrants: boolean): AtomicStatementInput[] {
  const { event, payload } = outcome;
  const at = eventKey(key, event);
  const holds = `EXISTS (SELECT 1 FROM inventory_outbox o WHERE o.inventory_id = ? AND o.snapshot_id = ? AND o.event_id = ?
    AND o.device_sequence = ? AND o.payload_json = ?)`;
  const holdsValues = [...at, event.deviceSequence, payload];
  const outbox: AtomicStatementInput[] = outcome.keepOutbox
    ? []
    : [
        {
          sql: `INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at)
                SELECT ?, ?, ?, ?, ?, ? WHERE ${underGrants ? decided(true) : "1"}`,
          values: [...at, event.deviceSequence, payload, event.scannedAt, ...(underGrants ? [event.eventId] : [])],
        },
      ];
  if (!underGrants) {
    return [
      ...outbox,
      {
        sql: `UPDATE inventory_scan_events_mirror SET commit_state = 'committed', legacy_audit_version = ?
              WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending' AND ${holds}`,
        values: [event.auditVersion, ...at, ...holdsValues],
        expectedChanges: 1,
      },
    ];
  }
  return [
    ...outbox,
    {
      sql: `DELETE FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ? AND ${decided(false)}`,
      values: [...at, event.eventId],
    },
    {
      sql: `UPDATE inventory_scan_events_mirror SET legacy_audit_version = 1,
              commit_state = CASE WHEN ${decided(true)} THEN 'committed' ELSE 'failed' END
            WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'
              AND EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ?)
              AND (NOT ${decided(true)} OR ${holds})`,
      values: [event.eventId, ...at, event.eventId, event.eventId, ...holdsValues],
      expectedChanges: 1,
    },
  ];
}

/**
 * The whole write of an outcome as one atomic batch: the reservation, the
 * claims, the outbox row and the move to "committed". Under grants the batch
 * follows the decision's command. Each step is guarded where a read-back
 * would check it, and a guard that misses rolls the whole batch back.
 */
const outcomeStatements = (key: SnapshotKey, outcome: ScanOutcome, underGrants: boolean): AtomicStatementInput[] => [
  ...reservation(key, outcome),
  ...claimsOf(key, outcome),
  ...delivery(key, outcome, underGrants),
];

/**
 * Writes the outcome's batch: itself, or through the grant engine's
 * completion (`underGrants`), which runs it after the decision's command.
 * False when a guard missed and nothing was written.
 */
export async function writeOutcome(
  db: StationDb,
  key: SnapshotKey,
  outcome: ScanOutcome,
  underGrants: ((batch: AtomicStatementInput[]) => Promise<void>) | null = null,
): Promise<boolean> {
  const batch = outcomeStatements(key, outcome, underGrants !== null);
  try {
    if (underGrants === null) await db.atomic(batch);
    else await underGrants(batch);
    return true;
  } catch (error) {
    if ((error instanceof Error ? error.message : String(error)) !== EXPECTED_CHANGES_MISSED) throw error;
    return false;
  }
}

// ---- The recovery's own writes

/**
 * A legacy event checked again from scratch: "pending", without its
 * results; answers what it is then checked on.
 */
export async function reopenLegacyEvent(db: StationDb, key: SnapshotKey, eventId: string, want: FactsWanted | null): Promise<StoredEvent> {
  const at = [key.inventoryId, key.snapshotId, eventId];
  await db.atomic([
    { sql: "UPDATE inventory_scan_events_mirror SET commit_state = 'pending' WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?", values: at },
    { sql: "DELETE FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ?", values: at },
  ]);
  return readStoredEvent(db, key, eventId, want);
}

/** A legacy event that failed its check: no results, no outbox row, "failed" and audited. */
export async function failLegacyEvent(db: StationDb, key: SnapshotKey, eventId: string): Promise<void> {
  const at = [key.inventoryId, key.snapshotId, eventId];
  await db.atomic([
    { sql: "DELETE FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ?", values: at },
    { sql: "DELETE FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?", values: at },
    {
      sql: "UPDATE inventory_scan_events_mirror SET commit_state = 'failed', legacy_audit_version = 1 WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?",
      values: at,
    },
  ]);
}

/**
 * A pending event without its outbox row: its results dropped and the event
 * "failed", both only while it is still pending and has no outbox row.
 * Answers the event as it is afterwards (null when it vanished).
 */
export async function failPendingEvent(db: StationDb, key: SnapshotKey, eventId: string): Promise<EventRow | null> {
  const at = [key.inventoryId, key.snapshotId, eventId];
  const noOutbox = `NOT EXISTS (SELECT 1 FROM inventory_outbox o WHERE o.inventory_id = ? AND o.snapshot_id = ? AND o.event_id = ?)`;
  await db.run(
    `DELETE FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ?
       AND EXISTS (SELECT 1 FROM inventory_scan_events_mirror e WHERE e.inventory_id = ? AND e.snapshot_id = ? AND e.event_id = ? AND e.commit_state = 'pending')
       AND ${noOutbox}`,
    [...at, ...at, ...at],
  );
  await db.run(
    `UPDATE inventory_scan_events_mirror SET commit_state = 'failed', legacy_audit_version = 1
     WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending' AND ${noOutbox}`,
    [...at, ...at],
  );
  return readEvent(db, key, eventId);
}
