// The station's check-mode inventory work: each scan becomes an event with
// a local verdict, claims the codes it covers and is queued for delivery.
// A new scan reads everything it decides on at once, then writes its
// event, claims, outbox row and the move to "committed" as one atomic batch,
// so a crash leaves all of it or none. The stepwise write (a durable
// "pending" event first, then the work, then the outbox row and the move)
// remains for an event a crash left pending and for a batch whose facts
// changed under it; the recovery completes a pending event whose outbox row
// was written and fails the others (their claims dropped, the operator
// asked to scan again). Scans and recoveries run one at a time.
import { acquireCommitLease, type CredentialGeneration } from "../../../link/credentialGeneration";
import { OfflineGrantEngine, type CompletionReads, type CompletionRequest, type InstalledGrants } from "../../../link/grants/engine";
import { errorText, readInventoryExecutionScope, tolerateStaleExecutionScope, type ExecutionScope } from "../../../link/grants/executionScope";
import { grantModeOf, grantOwnerOf, readInstallState, type OfflineGrantInstallState } from "../../../link/grants/installState";
import { startRead } from "../../../link/grants/startedRead";
import type { ClockSample } from "../../../link/grantClock";
import { isOperatorActive } from "../../../store/roster";
import type { AtomicStatementInput, StationDb } from "../../../store/station-db";
import { classifyInventoryScan, inventoryDateHint, type InventoryScanResult } from "../protocol/classify";
import {
  claimCodes,
  claimOf,
  claimsInsert,
  deleteResultsOf,
  eventInsert,
  outboxHolds,
  outboxInsert,
  readBoxChildren,
  readBoxResults,
  readEvent,
  readEvents,
  readIdentityEvents,
  readOutboxRow,
  readResult,
  readResultsOf,
  readScanStart,
  readSnapshotCode,
  readTerminal,
  sequenceRaise,
  type EventRow,
  type NewClaim,
  type ResultRow,
  type ScanStart,
  type SnapshotKey,
  type StoredVerdict,
  type Winner,
} from "../store/engineStore";
import { isCalendarDate, type InventorySnapshotCode } from "../protocol/records";
import { originClassification } from "../protocol/sourceFacts";

export const EVENT_ID_REQUIRED = "inventory event id is required";
export const GRANT_OWNER_REQUIRED = "offline grant-aware inventory owner required";
export const GRANT_OPERATOR_UNAUTHORIZED = "offline grant operator unauthorized";
export const GRANT_STALE_CREDENTIAL = "offline grant stale credential";
export const LEAVE_PENDING = "inventory leave is pending";
export const EVENT_PAYLOAD_MISMATCH = "inventory event id payload mismatch";
export const EVENT_FAILED = "inventory event failed; rescan with a new event id";
export const DATE_NOT_SELECTED = "inventory production date is not selected";
export const DATE_INVALID = "inventory production date is invalid";
export const SEQUENCE_ALLOCATION_FAILED = "inventory device sequence allocation failed";
export const RESERVATION_FAILED = "inventory event reservation failed";
export const RESERVATION_NOT_PENDING = "inventory event reservation is not pending";
export const RESERVATION_DATE_MISSING = "inventory event production date is missing";
export const NO_WINNING_EVIDENCE = "inventory duplicate has no immutable winning evidence";
export const WINNER_EVIDENCE_MISMATCH = "inventory duplicate winner evidence mismatch";
export const VERDICT_TRANSITION_FAILED = "inventory event verdict transition failed";
export const OUTBOX_RESERVATION_MISMATCH = "inventory outbox reservation mismatch";
export const COMMIT_TRANSITION_FAILED = "inventory event commit transition failed";
export const LEGACY_INCONSISTENT = "inventory legacy repair has inconsistent durable output";
export const INVALID_NOT_REPAIRABLE = "invalid inventory noise cannot be repaired";
export const PENDING_INCONSISTENT = "inventory pending event has inconsistent durable output";
export const PENDING_DISAPPEARED = "inventory pending event disappeared";
export const PENDING_RACED = "inventory pending event compensation raced with an invalid transition";
export const INVALID_NOT_RESERVABLE = "invalid inventory noise cannot be reserved";
export const GRANT_DENIED_PREFIX = "offline grant denied: ";

export const INVENTORY_START_CAPABILITY = "inventory.start.v1";
export const INVENTORY_SCAN_EVENT = "inventory.scan.v1";
const MISSING_SNAPSHOT = "missing";

export type InventoryScanKind = "item" | "known_box" | "old_box" | "invalid";
export type InventoryVerdict = "expected" | "protected" | "known-ineligible" | "unknown" | "duplicate" | "invalid";

export type InventoryScanAnswer =
  | {
      outcome: "recorded";
      verdict: InventoryVerdict;
      claimedCount: number;
      boxChildCount: number;
      firstWinning: Winner | null;
      scanKind: InventoryScanKind;
      serialSuffix: string | null;
      ssccSuffix: string | null;
    }
  | { outcome: "date-mismatch"; activeDate: string; codeDate: string | null; mixed: boolean };

export interface InventoryScanInput {
  inventoryId: string;
  snapshotId: string;
  deviceId: string;
  operatorId: string;
  taskGtin14: string;
  raw: string;
  eventId: string;
  scannedAt: string;
  acceptSourceDateMismatch?: boolean;
}

export interface InventoryRecovery {
  requiresRescan: boolean;
  recoveredCommitted: number;
  failed: number;
}

export interface InventoryEngineOptions {
  sampleClock?: () => Promise<ClockSample>;
}

// ---- One queue for every scan and recovery

let queue: Promise<unknown> = Promise.resolve();

function enqueue<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(work, work);
  queue = run.catch(() => undefined);
  return run;
}

// ---- Small pieces

const CLASS_VERDICTS: readonly string[] = ["expected", "protected", "known-ineligible"];
const isClass = (v: string) => CLASS_VERDICTS.includes(v);
const CLASS_ORDER = ["expected", "protected", "known-ineligible"] as const;

/** "…" and the last four letters or digits of a serial; null when it has none. */
export function serialSuffix(serial: string): string | null {
  const chars = [...serial].filter((c) => /[\p{L}\p{N}]/u.test(c));
  return chars.length === 0 ? null : `…${chars.slice(-4).join("")}`;
}

export const ssccSuffix = (sscc: string): string => `…${sscc.slice(-4)}`;

// Earlier by device sequence, then device id, then event id.
function isEarlier(a: Pick<EventRow, "deviceSequence" | "deviceId" | "eventId">, b: Pick<EventRow, "deviceSequence" | "deviceId" | "eventId">): boolean {
  if (a.deviceSequence !== b.deviceSequence) return a.deviceSequence < b.deviceSequence;
  if (a.deviceId !== b.deviceId) return a.deviceId < b.deviceId;
  return a.eventId < b.eventId;
}

const winnerOfResult = (r: ResultRow): Winner => ({
  codeHash: r.codeHash,
  eventId: r.firstEventId ?? "",
  deviceId: r.winningDeviceId,
  scannedAt: r.winningScannedAt,
});

const sameWinner = (a: Winner | null, b: Winner | null) =>
  a === b || (a !== null && b !== null && a.codeHash === b.codeHash && a.eventId === b.eventId && a.deviceId === b.deviceId && a.scannedAt === b.scannedAt);

/**
 * A result that proves a duplicate: won by a committed, audited event of this
 * station, or by another station (a result the server sent). A result won
 * elsewhere can never be claimed here, so it is as final as a local one.
 */
function isImmutableWin(r: ResultRow | null, before?: EventRow): r is ResultRow {
  if (r === null || r.firstEventId === null) return false;
  if (r.localState === null) return true;
  if (r.localState !== "committed" || r.localAudit !== 1) return false;
  if (before === undefined || r.localSequence === null) return true;
  return isEarlier({ deviceSequence: r.localSequence, deviceId: r.winningDeviceId, eventId: r.firstEventId }, before);
}

function earliestWin(results: readonly ResultRow[]): ResultRow | null {
  const key = (r: ResultRow) => [r.winningScannedAt, r.winningDeviceId, r.firstEventId ?? ""];
  let best: ResultRow | null = null;
  for (const r of results) {
    if (best === null) best = r;
    else {
      const [a, b] = [key(r), key(best)];
      const i = a.findIndex((v, n) => v !== b[n]);
      if (i >= 0 && a[i]! < b[i]!) best = r;
    }
  }
  return best;
}

/** The event as stored in the outbox and sent, keys in their fixed order. */
export function eventPayloadJson(event: EventRow): string {
  return JSON.stringify({
    eventId: event.eventId,
    deviceSequence: event.deviceSequence,
    operatorId: event.operatorId,
    scannedAt: event.scannedAt,
    kind: event.kind,
    normalizedIdentity: event.normalizedIdentity,
    codeHash: event.codeHash,
    canonicalRaw: event.rawPayload,
    activeProductionDate: event.activeProductionDate,
    localVerdict: event.localVerdict,
  });
}

// ---- Facts and classification

/**
 * What a scan's verdict and its duplicate evidence are decided on: the
 * snapshot code of an item or the children of a box, the results (claims)
 * of those codes, and this station's events of the scan's identity.
 */
interface ScanFacts {
  codes: Map<string, InventorySnapshotCode | null>;
  children: Map<string, InventorySnapshotCode[]>;
  results: Map<string, ResultRow | null>;
  identityEvents: EventRow[];
  /** Read only for a scan: an event other than the scan's own is left for the recovery. */
  recoveryDue: boolean;
}

interface FactsWanted {
  codeHash: string | null;
  sscc: string | null;
  identity: string;
  /** The scan's own event id, when the facts also ask whether the recovery has work. */
  dueExcept: string | null;
}

// Every read goes out at once; none needs another's answer.
async function readFacts(db: StationDb, key: SnapshotKey, want: FactsWanted): Promise<ScanFacts> {
  const code = want.codeHash === null ? null : startRead(readSnapshotCode(db, key, want.codeHash));
  const result = want.codeHash === null ? null : startRead(readResult(db, key, want.codeHash));
  const children = want.sscc === null ? null : startRead(readBoxChildren(db, key, want.sscc));
  const boxResults = want.sscc === null ? null : startRead(readBoxResults(db, key, want.sscc));
  const events = startRead(readIdentityEvents(db, key, want.identity, want.dueExcept));
  const facts: ScanFacts = { codes: new Map(), children: new Map(), results: new Map(), identityEvents: [], recoveryDue: false };
  if (want.codeHash !== null) {
    facts.codes.set(want.codeHash, await code!);
    facts.results.set(want.codeHash, await result!);
  }
  if (want.sscc !== null) {
    const kids = await children!;
    facts.children.set(want.sscc, kids);
    const byHash = new Map((await boxResults!).map((r) => [r.codeHash, r]));
    for (const kid of kids) facts.results.set(kid.codeHash, byHash.get(kid.codeHash) ?? null);
  }
  const identity = await events;
  facts.identityEvents = identity.events;
  facts.recoveryDue = identity.recoveryDue;
  return facts;
}

function classifyWith(facts: ScanFacts, gtin14: string, raw: string): InventoryScanResult {
  return classifyInventoryScan(raw, {
    gtin14,
    snapshotCode: (h) => facts.codes.get(h) ?? null,
    childrenOf: (s) => facts.children.get(s) ?? [],
    localClaim: (h) => claimOf(facts.results.get(h) ?? null),
  });
}

/** The scan classified on the facts read for it, and those facts. */
async function readScanFacts(
  db: StationDb,
  key: SnapshotKey,
  gtin14: string,
  raw: string,
  dueExcept: string | null = null,
): Promise<{ result: InventoryScanResult; facts: ScanFacts }> {
  // The classifier asks synchronously; asked with nothing known, it names
  // the code or the box whose facts it needs.
  const probe = classifyInventoryScan(raw, { gtin14, snapshotCode: () => null, childrenOf: () => [], localClaim: () => null });
  if (probe.verdict === "invalid") {
    return { result: probe, facts: { codes: new Map(), children: new Map(), results: new Map(), identityEvents: [], recoveryDue: false } };
  }
  const scan = probe.scan;
  const want: FactsWanted =
    scan.kind === "item"
      ? { codeHash: scan.codeHash, sscc: null, identity: `item:${scan.codeHash}`, dueExcept }
      : { codeHash: null, sscc: scan.sscc, identity: `old_box:${scan.sscc}`, dueExcept };
  const facts = await readFacts(db, key, want);
  return { result: classifyWith(facts, gtin14, raw), facts };
}

/** The facts a stored event's duplicate evidence is checked on. */
function readEventFacts(db: StationDb, key: SnapshotKey, event: EventRow): Promise<ScanFacts> {
  const sscc = event.kind === "known_box" ? event.normalizedIdentity.slice("known_box:".length) : null;
  return readFacts(db, key, { codeHash: event.kind === "item" ? event.codeHash : null, sscc, identity: event.normalizedIdentity, dueExcept: null });
}

interface ScanShape {
  kind: "item" | "known_box" | "old_box";
  identity: string;
  codeHash: string | null;
  rawPayload: string;
  scanKind: InventoryScanKind;
  serialSuffix: string | null;
  ssccSuffix: string | null;
  boxChildCount: number;
}

function shapeOf(result: Exclude<InventoryScanResult, { verdict: "invalid" }>): ScanShape {
  const scan = result.scan;
  if (scan.kind === "item") {
    return {
      kind: "item",
      identity: `item:${scan.codeHash}`,
      codeHash: scan.codeHash,
      rawPayload: scan.canonicalRaw,
      scanKind: "item",
      serialSuffix: serialSuffix(scan.serial),
      ssccSuffix: null,
      boxChildCount: 0,
    };
  }
  const children = scan.kind === "known_box" ? scan.children.length : 0;
  return {
    kind: scan.kind,
    identity: `${scan.kind}:${scan.sscc}`,
    codeHash: null,
    rawPayload: scan.sscc,
    scanKind: scan.kind,
    serialSuffix: null,
    ssccSuffix: ssccSuffix(scan.sscc),
    boxChildCount: children,
  };
}

const invalidAnswer = (): InventoryScanAnswer => ({
  outcome: "recorded",
  verdict: "invalid",
  claimedCount: 0,
  boxChildCount: 0,
  firstWinning: null,
  scanKind: "invalid",
  serialSuffix: null,
  ssccSuffix: null,
});

function matchesScan(event: EventRow, input: InventoryScanInput, shape: ScanShape): boolean {
  return (
    event.deviceId === input.deviceId &&
    event.operatorId === input.operatorId &&
    event.scannedAt === input.scannedAt &&
    event.kind === shape.kind &&
    event.normalizedIdentity === shape.identity &&
    event.codeHash === shape.codeHash &&
    event.rawPayload === shape.rawPayload
  );
}

// ---- Production date

/** Sets the station's active production date in the snapshot (a new terminal row starts at sequence 1). */
export async function setInventoryProductionDate(
  db: StationDb,
  key: SnapshotKey,
  deviceId: string,
  operatorId: string,
  date: string,
  at: string,
): Promise<void> {
  if (!/^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/.test(date) || !isCalendarDate(date)) throw new Error(DATE_INVALID);
  await db.run(
    `INSERT INTO inventory_terminal_state (inventory_id, snapshot_id, device_id, operator_id, active_production_date, next_device_sequence, updated_at)
     VALUES (?, ?, ?, ?, ?, 1, ?)
     ON CONFLICT (inventory_id, snapshot_id, device_id) DO UPDATE SET
       operator_id = excluded.operator_id, active_production_date = excluded.active_production_date, updated_at = excluded.updated_at`,
    [key.inventoryId, key.snapshotId, deviceId, operatorId, date, at],
  );
}

/**
 * Names the operator who entered the inventory on this station's terminal
 * row (when the row exists): the leave of the inventory is decided for the
 * operator who entered it last. A row that already names the operator is
 * left as it is.
 */
export async function enterInventoryTerminal(db: StationDb, key: SnapshotKey, deviceId: string, operatorId: string, at: string): Promise<void> {
  await db.run(
    `UPDATE inventory_terminal_state SET operator_id = ?, updated_at = ?
     WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ? AND operator_id IS NOT ?`,
    [operatorId, at, key.inventoryId, key.snapshotId, deviceId, operatorId],
  );
}

export async function readInventoryProductionDate(db: StationDb, key: SnapshotKey, deviceId: string): Promise<string | null> {
  return (await readTerminal(db, key, deviceId))?.activeProductionDate ?? null;
}

type DateStep = { ok: true; date: string } | { ok: false; answer: InventoryScanAnswer };

async function settleDate(db: StationDb, key: SnapshotKey, input: InventoryScanInput, result: InventoryScanResult, start: ScanStart): Promise<DateStep> {
  const active = start.terminal?.activeProductionDate ?? null;
  const hint = input.acceptSourceDateMismatch ? ({ kind: "none" } as const) : inventoryDateHint(result);
  if (hint.kind === "none" || (hint.kind === "single" && hint.date === active)) {
    if (active === null) throw new Error(DATE_NOT_SELECTED);
    return { ok: true, date: active };
  }
  if (hint.kind === "single" && !start.anyEvent) {
    // The first code of a new station names the date it works on.
    await setInventoryProductionDate(db, key, input.deviceId, input.operatorId, hint.date, input.scannedAt);
    return { ok: true, date: hint.date };
  }
  if (active === null) throw new Error(DATE_NOT_SELECTED);
  return {
    ok: false,
    answer: { outcome: "date-mismatch", activeDate: active, codeDate: hint.kind === "single" ? hint.date : null, mixed: hint.kind === "mixed" },
  };
}

// ---- Reservation, claims, verdict

/** The event a new scan reserves, before anything of it is written. */
function newEvent(input: InventoryScanInput, shape: ScanShape, sequence: number, date: string, verdict: string, winner: Winner | null): EventRow {
  return {
    eventId: input.eventId,
    deviceId: input.deviceId,
    deviceSequence: sequence,
    operatorId: input.operatorId,
    scannedAt: input.scannedAt,
    kind: shape.kind,
    normalizedIdentity: shape.identity,
    codeHash: shape.codeHash,
    rawPayload: shape.rawPayload,
    activeProductionDate: date,
    localVerdict: verdict as StoredVerdict,
    commitState: "pending",
    auditVersion: 1,
    winner,
  };
}

async function reserve(
  db: StationDb,
  key: SnapshotKey,
  input: InventoryScanInput,
  shape: ScanShape,
  verdict: string,
  date: string,
  winner: Winner | null,
): Promise<EventRow> {
  const before = await readTerminal(db, key, input.deviceId);
  if (before !== null) {
    const raise = sequenceRaise(key, input.deviceId, before.nextDeviceSequence, input.scannedAt);
    await db.run(raise.sql, raise.values);
  }
  const after = await readTerminal(db, key, input.deviceId);
  if (before === null || after === null || after.nextDeviceSequence !== before.nextDeviceSequence + 1) throw new Error(SEQUENCE_ALLOCATION_FAILED);
  const insert = eventInsert(key, newEvent(input, shape, before.nextDeviceSequence, date, verdict, winner));
  await db.run(insert.sql, insert.values);
  return checkedReservation(db, key, input, shape);
}

async function checkedReservation(db: StationDb, key: SnapshotKey, input: InventoryScanInput, shape: ScanShape): Promise<EventRow> {
  const event = await readEvent(db, key, input.eventId);
  if (event === null) throw new Error(RESERVATION_FAILED);
  if (!matchesScan(event, input, shape)) throw new Error(EVENT_PAYLOAD_MISMATCH);
  if (event.commitState !== "pending") throw new Error(RESERVATION_NOT_PENDING);
  if (event.activeProductionDate === null) throw new Error(RESERVATION_DATE_MISSING);
  return event;
}

function claimsFor(result: Exclude<InventoryScanResult, { verdict: "invalid" }>): NewClaim[] {
  if (result.verdict === "duplicate" || result.verdict === "unknown") return [];
  const scan = result.scan;
  if (scan.kind === "known_box") return scan.children.map((c) => ({ codeHash: c.codeHash, origin: c.origin }));
  if (scan.kind === "item") return [{ codeHash: scan.codeHash, origin: result.verdict }];
  return [];
}

function bestClass(owned: readonly { originClassification: string }[]): string | null {
  return CLASS_ORDER.find((c) => owned.some((r) => r.originClassification === c)) ?? null;
}

// The earlier event of this identity whose unknown verdict makes a repeat a duplicate.
function earlierUnknown(facts: ScanFacts, event: EventRow, committedOnly: boolean): EventRow | null {
  const counts = (r: EventRow) =>
    committedOnly ? r.commitState === "committed" && r.auditVersion === 1 : r.commitState === "pending" || r.commitState === "committed";
  return (
    facts.identityEvents.find(
      (r) => r.normalizedIdentity === event.normalizedIdentity && r.localVerdict === "unknown" && r.eventId !== event.eventId && counts(r) && isEarlier(r, event),
    ) ?? null
  );
}

const eventWinner = (e: EventRow): Winner => ({ codeHash: e.codeHash ?? e.rawPayload ?? e.normalizedIdentity, eventId: e.eventId, deviceId: e.deviceId, scannedAt: e.scannedAt });

/** The immutable winner a duplicate scan of this event's code or box points at, or null. */
function duplicateEvidence(facts: ScanFacts, event: EventRow, earlierOnly: boolean): Winner | null {
  const before = earlierOnly ? event : undefined;
  if (event.kind === "item" && event.codeHash !== null) {
    const result = facts.results.get(event.codeHash) ?? null;
    if (result?.firstEventId !== event.eventId && isImmutableWin(result, before)) return winnerOfResult(result);
    const unknown = earlierUnknown(facts, event, true);
    return unknown === null ? null : eventWinner(unknown);
  }
  if (event.kind === "known_box") {
    const children = facts.children.get(event.normalizedIdentity.slice("known_box:".length)) ?? [];
    if (children.length === 0) return null;
    const wins: ResultRow[] = [];
    for (const child of children) {
      const result = facts.results.get(child.codeHash) ?? null;
      if (!isImmutableWin(result, before) || result.firstEventId === event.eventId) return null;
      if (result.localState !== null && result.originClassification !== originClassification(child)) return null;
      wins.push(result);
    }
    const earliest = earliestWin(wins);
    return earliest === null ? null : winnerOfResult(earliest);
  }
  if (event.kind === "old_box") {
    const first = facts.identityEvents.find(
      (r) =>
        r.normalizedIdentity === event.normalizedIdentity &&
        r.commitState === "committed" &&
        r.auditVersion === 1 &&
        r.localVerdict !== "duplicate" &&
        r.eventId !== event.eventId &&
        isEarlier(r, event),
    );
    return first === undefined ? null : eventWinner(first);
  }
  return null;
}

interface Settled {
  verdict: InventoryVerdict;
  winner: Winner | null;
  /** Codes the event owns. */
  claimed: number;
}

/** The final verdict of an event that owns `owned` once its claims are made. */
function settleVerdict(facts: ScanFacts, event: EventRow, classified: string, owned: readonly { originClassification: string }[]): Settled {
  const best = bestClass(owned);
  if (best !== null) return { verdict: best as InventoryVerdict, winner: null, claimed: owned.length };
  if (classified === "unknown") {
    const first = earlierUnknown(facts, event, false);
    const claimed = owned.length;
    return first === null ? { verdict: "unknown", winner: null, claimed } : { verdict: "duplicate", winner: eventWinner(first), claimed };
  }
  const winner = duplicateEvidence(facts, event, false);
  if (winner === null) throw new Error(NO_WINNING_EVIDENCE);
  return { verdict: "duplicate", winner, claimed: owned.length };
}

async function storeVerdict(db: StationDb, key: SnapshotKey, event: EventRow, settled: Settled): Promise<EventRow> {
  if (settled.winner !== null) {
    if (event.winner !== null && !sameWinner(event.winner, settled.winner)) throw new Error(WINNER_EVIDENCE_MISMATCH);
    const w = settled.winner;
    await db.run(
      `UPDATE inventory_scan_events_mirror SET duplicate_winner_code_hash = ?, duplicate_winner_event_id = ?, duplicate_winner_device_id = ?,
         duplicate_winner_scanned_at = ?
       WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'
         AND (duplicate_winner_event_id IS NULL OR (duplicate_winner_code_hash = ? AND duplicate_winner_event_id = ?
           AND duplicate_winner_device_id = ? AND duplicate_winner_scanned_at = ?))`,
      [w.codeHash, w.eventId, w.deviceId, w.scannedAt, key.inventoryId, key.snapshotId, event.eventId, w.codeHash, w.eventId, w.deviceId, w.scannedAt],
    );
  }
  await db.run(
    "UPDATE inventory_scan_events_mirror SET local_verdict = ? WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'",
    [settled.verdict, key.inventoryId, key.snapshotId, event.eventId],
  );
  const after = await readEvent(db, key, event.eventId);
  if (after === null || after.commitState !== "pending" || after.localVerdict !== settled.verdict) throw new Error(VERDICT_TRANSITION_FAILED);
  if (settled.winner !== null && !sameWinner(after.winner, settled.winner)) throw new Error(WINNER_EVIDENCE_MISMATCH);
  return after;
}

// ---- Local delivery

interface GrantPath {
  engine: OfflineGrantEngine;
  installState: OfflineGrantInstallState;
  execution: ExecutionScope;
  snapshotDigest: string;
  /** The completion's reads, when they were started with the scan's own. */
  reads: CompletionReads | null;
}

const decided = (allow: boolean) =>
  `EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ? AND json_extract(d.decision_json, '$.allow') = ${allow ? 1 : 0})`;

// The executor's answer when a statement of a batch changed another number
// of rows than it was told to expect; the batch has then written nothing.
const EXPECTED_CHANGES_MISSED = "station transaction owner conflict";

async function deliverPlain(db: StationDb, key: SnapshotKey, event: EventRow, payload: string): Promise<void> {
  const insert = outboxInsert(key, event, payload);
  await db.run(insert.sql, insert.values);
}

/**
 * The statements that finish the event by the decision recorded just before
 * them: the outbox row when it allows, the event's claims dropped when it
 * denies, and the event moved to "committed" or "failed". With `guarded`
 * the move must change the event and, when the decision allows, happens
 * only while the outbox row holds the event's sequence and payload.
 */
function grantDelivery(key: SnapshotKey, event: EventRow, payload: string, guarded: boolean): AtomicStatementInput[] {
  const insert = outboxInsert(key, event, payload, decided(true));
  const holds = outboxHolds(key, event, payload);
  const move: AtomicStatementInput = guarded
    ? {
        sql: `UPDATE inventory_scan_events_mirror SET legacy_audit_version = 1,
              commit_state = CASE WHEN ${decided(true)} THEN 'committed' ELSE 'failed' END
            WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'
              AND EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ?)
              AND (NOT ${decided(true)} OR ${holds.sql})`,
        values: [event.eventId, key.inventoryId, key.snapshotId, event.eventId, event.eventId, event.eventId, ...holds.values],
        expectedChanges: 1,
      }
    : {
        sql: `UPDATE inventory_scan_events_mirror SET legacy_audit_version = 1,
              commit_state = CASE WHEN ${decided(true)} THEN 'committed' ELSE 'failed' END
            WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'
              AND EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ?)`,
        values: [event.eventId, key.inventoryId, key.snapshotId, event.eventId, event.eventId],
      };
  return [
    { sql: insert.sql, values: [...insert.values, event.eventId] },
    {
      sql: `DELETE FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ? AND ${decided(false)}`,
      values: [key.inventoryId, key.snapshotId, event.eventId, event.eventId],
    },
    move,
  ];
}

function completionRequest(
  input: InventoryScanInput,
  event: EventRow,
  payload: string,
  claimed: number,
  answer: InventoryScanAnswer,
  grants: GrantPath,
  ownerStatements: readonly AtomicStatementInput[],
): CompletionRequest {
  return {
    operatorId: input.operatorId,
    intent: {
      owner: grantOwnerOf(grants.installState),
      capability: INVENTORY_START_CAPABILITY,
      taskId: input.inventoryId,
      snapshotDigest: grants.snapshotDigest,
      eventId: event.eventId,
      eventType: INVENTORY_SCAN_EVENT,
      cost: {},
    },
    execution: grants.execution,
    event: { input, payload, verdict: event.localVerdict },
    facts: { units: claimed },
    result: answer,
    ownerStatements,
  };
}

async function deliverUnderGrants(
  input: InventoryScanInput,
  key: SnapshotKey,
  event: EventRow,
  payload: string,
  claimed: number,
  answer: InventoryScanAnswer,
  grants: GrantPath,
): Promise<void> {
  const request = completionRequest(input, event, payload, claimed, answer, grants, grantDelivery(key, event, payload, false));
  const completion = await grants.engine.commitCompletion(request);
  if (!completion.decision.allow) throw new Error(GRANT_DENIED_PREFIX + (completion.decision.reason ?? "denied"));
}

async function commitPlain(db: StationDb, key: SnapshotKey, eventId: string): Promise<void> {
  await db.run(
    "UPDATE inventory_scan_events_mirror SET commit_state = 'committed' WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'",
    [key.inventoryId, key.snapshotId, eventId],
  );
  if ((await readEvent(db, key, eventId))?.commitState !== "committed") throw new Error(COMMIT_TRANSITION_FAILED);
}

/**
 * The whole write of a new scan as one atomic batch: the device sequence,
 * the event row, its claims, the outbox row and the move to "committed"
 * (under grants, after the decision's command, the move to "failed" with
 * the claims dropped when it denies). What the stepwise write reads back,
 * the batch guards: the sequence and the event row must each change one row,
 * the claims exactly the codes the facts left unclaimed, and the move needs
 * the outbox row to hold the event's sequence and payload. A guard that
 * misses rolls the whole batch back, so a crash or a refusal leaves nothing
 * pending.
 */
function scanBatch(key: SnapshotKey, event: EventRow, claims: readonly NewClaim[], claimed: number, payload: string, underGrants: boolean): AtomicStatementInput[] {
  const statements: AtomicStatementInput[] = [
    { ...sequenceRaise(key, event.deviceId, event.deviceSequence, event.scannedAt), expectedChanges: 1 },
    { ...eventInsert(key, event), expectedChanges: 1 },
  ];
  if (claims.length > 0) statements.push({ ...claimsInsert(key, event, claims), expectedChanges: claimed });
  if (underGrants) return [...statements, ...grantDelivery(key, event, payload, true)];
  const holds = outboxHolds(key, event, payload);
  return [
    ...statements,
    outboxInsert(key, event, payload),
    {
      sql: `UPDATE inventory_scan_events_mirror SET commit_state = 'committed'
            WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending' AND ${holds.sql}`,
      values: [key.inventoryId, key.snapshotId, event.eventId, ...holds.values],
      expectedChanges: 1,
    },
  ];
}

// ---- Grants

async function grantPathOn(
  engine: OfflineGrantEngine,
  installState: OfflineGrantInstallState,
  scope: () => Promise<ExecutionScope>,
  grants: Promise<InstalledGrants>,
  inventoryId: string,
  reads: CompletionReads | null,
): Promise<GrantPath | null> {
  const execution = await tolerateStaleExecutionScope(grantModeOf(installState), scope);
  if (execution === null) return null;
  const newest = (await grants).tasks.find((t) => t.grant.kindOfGrant === "task" && t.grant.taskKind === "inventory" && t.grant.taskId === inventoryId);
  return { engine, installState, execution, snapshotDigest: newest?.grant.snapshotDigest ?? MISSING_SNAPSHOT, reads };
}

async function grantPathFor(db: StationDb, input: InventoryScanInput, options: InventoryEngineOptions): Promise<GrantPath | null> {
  const installState = await readInstallState(db);
  if (installState === null) return null;
  const engine = new OfflineGrantEngine(db, options.sampleClock ? { sampleClock: options.sampleClock } : {});
  return grantPathOn(engine, installState, () => readInventoryExecutionScope(db, input.inventoryId), startRead(engine.grants()), input.inventoryId, null);
}

// Without trusted time a strict decision can only deny, so a new scan is
// refused before anything of it is written: no device sequence is spent,
// nothing is claimed and no failed event is left to rescan. In observe mode
// the decision records the missing time and the work goes on.
async function refuseWithoutTrustedTime(grants: GrantPath): Promise<void> {
  if (grantModeOf(grants.installState) !== "strict") return;
  const context = await (grants.reads?.context ?? grants.engine.context());
  if (context.mode === "strict" && context.now === null) throw new Error(GRANT_DENIED_PREFIX + "clock_untrusted");
}

// ---- Recording a scan

const storedAnswer = (event: EventRow, claimed: number, shape: ScanShape): InventoryScanAnswer => ({
  outcome: "recorded",
  verdict: event.localVerdict as InventoryVerdict,
  claimedCount: claimed,
  boxChildCount: shape.boxChildCount,
  firstWinning: event.localVerdict === "duplicate" ? event.winner : null,
  scanKind: shape.scanKind,
  serialSuffix: shape.serialSuffix,
  ssccSuffix: shape.ssccSuffix,
});

/** Every read a scan decides on, started together before any is needed. */
interface ScanReads {
  installState: Promise<OfflineGrantInstallState | null>;
  /** Only with a credential generation, as the two below. */
  operatorActive: Promise<boolean> | null;
  existing: Promise<EventRow | null>;
  start: Promise<ScanStart>;
  facts: Promise<{ result: InventoryScanResult; facts: ScanFacts }>;
  scope: Promise<ExecutionScope> | null;
  engine: OfflineGrantEngine | null;
  completion: CompletionReads | null;
}

function startScanReads(db: StationDb, key: SnapshotKey, input: InventoryScanInput, generation: CredentialGeneration | null, options: InventoryEngineOptions): ScanReads {
  const engine = generation === null ? null : new OfflineGrantEngine(db, options.sampleClock ? { sampleClock: options.sampleClock } : {});
  const completion = engine?.startCompletionReads(input.eventId, { taskKind: "inventory", taskId: input.inventoryId }) ?? null;
  return {
    installState: completion?.installState ?? startRead(readInstallState(db)),
    operatorActive: generation === null ? null : startRead(isOperatorActive(db, input.operatorId)),
    existing: startRead(readEvent(db, key, input.eventId)),
    start: startRead(readScanStart(db, key, input.deviceId)),
    facts: startRead(readScanFacts(db, key, input.taskGtin14, input.raw, input.eventId)),
    scope: generation === null ? null : startRead(readInventoryExecutionScope(db, input.inventoryId)),
    engine,
    completion,
  };
}

function recordedAnswer(settled: Settled, event: EventRow, shape: ScanShape): InventoryScanAnswer {
  return {
    outcome: "recorded",
    verdict: settled.verdict,
    claimedCount: settled.claimed,
    boxChildCount: shape.boxChildCount,
    firstWinning: settled.verdict === "duplicate" ? event.winner : null,
    scanKind: shape.scanKind,
    serialSuffix: shape.serialSuffix,
    ssccSuffix: shape.ssccSuffix,
  };
}

async function recordScan(
  db: StationDb,
  input: InventoryScanInput,
  generation: CredentialGeneration | null,
  options: InventoryEngineOptions,
): Promise<InventoryScanAnswer> {
  if (input.eventId === "") throw new Error(EVENT_ID_REQUIRED);
  const key: SnapshotKey = { inventoryId: input.inventoryId, snapshotId: input.snapshotId };
  // Under the lease and before anything is written, every read goes out at
  // once; each is awaited where its check comes, so the checks keep their
  // order and a failed read surfaces where it would one read after another.
  const reads = startScanReads(db, key, input, generation, options);
  const installState = await reads.installState;
  if (installState !== null) {
    if (generation === null) throw new Error(GRANT_OWNER_REQUIRED);
    if (!(await reads.operatorActive!)) throw new Error(GRANT_OPERATOR_UNAUTHORIZED);
  }
  const existing = await reads.existing;
  const start = await reads.start;
  if (existing === null && start.leavePending) throw new Error(LEAVE_PENDING);

  let { result, facts } = await reads.facts;
  if (result.verdict === "invalid") return invalidAnswer();
  if (existing !== null) {
    const shape = shapeOf(result);
    if (!matchesScan(existing, input, shape)) throw new Error(EVENT_PAYLOAD_MISMATCH);
    if (existing.commitState === "failed") throw new Error(EVENT_FAILED);
    if (existing.commitState === "committed") return storedAnswer(existing, (await readResultsOf(db, key, existing.eventId)).length, shape);
    return recordStepwise(db, key, input, existing, generation, options);
  }

  if (facts.recoveryDue) {
    await recover(db, key, input.eventId);
    ({ result, facts } = await readScanFacts(db, key, input.taskGtin14, input.raw));
    if (result.verdict === "invalid") return invalidAnswer();
  }
  const shape = shapeOf(result);
  const grants =
    reads.engine === null || installState === null
      ? null
      : await grantPathOn(reads.engine, installState, () => reads.scope!, reads.completion!.grants, input.inventoryId, reads.completion);
  if (grants !== null) await refuseWithoutTrustedTime(grants);
  const date = await settleDate(db, key, input, result, start);
  if (!date.ok) return date.answer;

  // The verdict as the stepwise write would settle it once its claims are
  // made: the claims it wins are the codes the facts show unclaimed.
  const localWinner = result.verdict === "duplicate" ? result.firstWinning : null;
  const reserved = newEvent(input, shape, start.terminal?.nextDeviceSequence ?? 1, date.date, result.verdict, localWinner);
  const claims = claimsFor(result);
  const owned = claims.filter((c) => (facts.results.get(c.codeHash) ?? null) === null).map((c) => ({ originClassification: c.origin }));
  const settled = settleVerdict(facts, reserved, result.verdict, owned);
  if (localWinner !== null && settled.winner !== null && !sameWinner(localWinner, settled.winner)) throw new Error(WINNER_EVIDENCE_MISMATCH);
  const event: EventRow = { ...reserved, localVerdict: settled.verdict, winner: settled.winner ?? localWinner };
  const answer = recordedAnswer(settled, event, shape);
  const payload = eventPayloadJson(event);
  const batch = scanBatch(key, event, claims, settled.claimed, payload, grants !== null);
  try {
    if (grants === null) await db.atomic(batch);
    else {
      const completion = await grants.engine.commitCompletion(completionRequest(input, event, payload, settled.claimed, answer, grants, batch), grants.reads ?? undefined);
      if (!completion.decision.allow) throw new Error(GRANT_DENIED_PREFIX + (completion.decision.reason ?? "denied"));
      // A decision stored before for this event id without its event: nothing of the scan was written.
      if (completion.replay) throw new Error(OUTBOX_RESERVATION_MISMATCH);
    }
  } catch (error) {
    if (errorText(error) !== EXPECTED_CHANGES_MISSED) throw error;
    // A claim or the sequence was taken after the facts were read (a
    // progress page, another writer of the terminal row), and the batch
    // wrote nothing: the stepwise write reads everything again.
    return recordStepwise(db, key, input, null, generation, options);
  }
  return answer;
}

/**
 * The scan written one step after another, each step read back: the road
 * of a retried event whose reservation a crash left pending, and of a new
 * scan whose batch found its facts changed.
 */
async function recordStepwise(
  db: StationDb,
  key: SnapshotKey,
  input: InventoryScanInput,
  existing: EventRow | null,
  generation: CredentialGeneration | null,
  options: InventoryEngineOptions,
): Promise<InventoryScanAnswer> {
  await recover(db, key, input.eventId);
  const { result } = await readScanFacts(db, key, input.taskGtin14, input.raw);
  if (result.verdict === "invalid") return invalidAnswer();
  const shape = shapeOf(result);

  const grants = generation === null ? null : await grantPathFor(db, input, options);
  let event: EventRow;
  if (existing === null) {
    if (grants !== null) await refuseWithoutTrustedTime(grants);
    const date = await settleDate(db, key, input, result, await readScanStart(db, key, input.deviceId));
    if (!date.ok) return date.answer;
    const localWinner = result.verdict === "duplicate" ? result.firstWinning : null;
    event = await reserve(db, key, input, shape, result.verdict, date.date, localWinner);
  } else {
    event = await checkedReservation(db, key, input, shape);
  }

  await claimCodes(db, key, event, claimsFor(result));
  const owned = await readResultsOf(db, key, event.eventId);
  const settled = settleVerdict(await readEventFacts(db, key, event), event, result.verdict, owned);
  event = await storeVerdict(db, key, event, settled);
  const answer = recordedAnswer(settled, event, shape);

  const payload = eventPayloadJson(event);
  if (grants === null) await deliverPlain(db, key, event, payload);
  else await deliverUnderGrants(input, key, event, payload, settled.claimed, answer, grants);
  const outbox = await readOutboxRow(db, key, event.eventId);
  if (outbox === null || outbox.deviceSequence !== event.deviceSequence || outbox.payloadJson !== payload) throw new Error(OUTBOX_RESERVATION_MISMATCH);
  if (grants === null) await commitPlain(db, key, event.eventId);
  else if ((await readEvent(db, key, event.eventId))?.commitState !== "committed") throw new Error(COMMIT_TRANSITION_FAILED);
  return answer;
}

/**
 * Records one check-mode scan. With a credential generation the write runs
 * under its commit lease; a station with offline grants installed must give one.
 */
export function recordInventoryScan(
  db: StationDb,
  input: InventoryScanInput,
  generation: CredentialGeneration | null,
  options: InventoryEngineOptions = {},
): Promise<InventoryScanAnswer> {
  return enqueue(async () => {
    if (generation === null) return recordScan(db, input, null, options);
    const lease = acquireCommitLease(generation);
    if (!lease) throw new Error(GRANT_STALE_CREDENTIAL);
    try {
      return await recordScan(db, input, generation, options);
    } finally {
      lease.release();
    }
  });
}

// ---- Recovery

async function ownedAgree(db: StationDb, key: SnapshotKey, event: EventRow): Promise<boolean> {
  const owned = await readResultsOf(db, key, event.eventId);
  if (isClass(event.localVerdict)) return owned.some((r) => r.originClassification === event.localVerdict);
  if (event.localVerdict === "unknown" || event.localVerdict === "duplicate") return owned.length === 0;
  return false;
}

// Valid evidence for a duplicate recorded earlier: its stored winner, or any
// immutable winner before it.
async function hasValidEvidence(db: StationDb, key: SnapshotKey, event: EventRow): Promise<boolean> {
  return duplicateEvidence(await readEventFacts(db, key, event), event, true) !== null;
}

async function failPending(db: StationDb, key: SnapshotKey, event: EventRow): Promise<void> {
  const noOutbox = `NOT EXISTS (SELECT 1 FROM inventory_outbox o WHERE o.inventory_id = ? AND o.snapshot_id = ? AND o.event_id = ?)`;
  for (let round = 0; round < 3; round++) {
    await db.run(
      `DELETE FROM inventory_code_results_mirror WHERE inventory_id = ? AND snapshot_id = ? AND first_accepted_event_id = ?
         AND EXISTS (SELECT 1 FROM inventory_scan_events_mirror e WHERE e.inventory_id = ? AND e.snapshot_id = ? AND e.event_id = ? AND e.commit_state = 'pending')
         AND ${noOutbox}`,
      [key.inventoryId, key.snapshotId, event.eventId, key.inventoryId, key.snapshotId, event.eventId, key.inventoryId, key.snapshotId, event.eventId],
    );
    await db.run(
      `UPDATE inventory_scan_events_mirror SET commit_state = 'failed', legacy_audit_version = 1
       WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending' AND ${noOutbox}`,
      [key.inventoryId, key.snapshotId, event.eventId, key.inventoryId, key.snapshotId, event.eventId],
    );
    const after = await readEvent(db, key, event.eventId);
    if (after === null) throw new Error(PENDING_DISAPPEARED);
    if (after.commitState === "failed") return;
    if (after.commitState !== "pending") throw new Error(PENDING_RACED);
  }
  throw new Error(PENDING_RACED);
}

async function recoverPending(db: StationDb, key: SnapshotKey, event: EventRow): Promise<"committed" | "failed"> {
  if (event.localVerdict === "invalid") throw new Error(INVALID_NOT_RESERVABLE);
  const outbox = await readOutboxRow(db, key, event.eventId);
  if (outbox === null) {
    await failPending(db, key, event);
    return "failed";
  }
  const consistent =
    outbox.deviceSequence === event.deviceSequence &&
    outbox.payloadJson === eventPayloadJson(event) &&
    (await ownedAgree(db, key, event)) &&
    (event.localVerdict !== "duplicate" || (await hasValidEvidence(db, key, event)));
  if (!consistent) throw new Error(PENDING_INCONSISTENT);
  await commitPlain(db, key, event.eventId);
  return "committed";
}

// An event written before the engine audited its own: checked again from its
// raw payload, its claims made again, and kept only when all of it agrees.
async function repairLegacy(db: StationDb, key: SnapshotKey, event: EventRow, gtin14: string | null): Promise<"committed" | "failed"> {
  if (event.localVerdict === "invalid") throw new Error(INVALID_NOT_REPAIRABLE);
  await db.run(
    "UPDATE inventory_scan_events_mirror SET commit_state = 'pending' WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?",
    [key.inventoryId, key.snapshotId, event.eventId],
  );
  await deleteResultsOf(db, key, event.eventId);
  const pending: EventRow = { ...event, commitState: "pending" };
  const ok = await legacyCheck(db, key, pending, gtin14);
  const payload = eventPayloadJson(pending);
  const outbox = await readOutboxRow(db, key, event.eventId);
  if (!ok) {
    await deleteResultsOf(db, key, event.eventId);
    await db.run("DELETE FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?", [key.inventoryId, key.snapshotId, event.eventId]);
    await db.run(
      "UPDATE inventory_scan_events_mirror SET commit_state = 'failed', legacy_audit_version = 1 WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ?",
      [key.inventoryId, key.snapshotId, event.eventId],
    );
    return "failed";
  }
  if (outbox === null) await deliverPlain(db, key, pending, payload);
  else if (outbox.deviceSequence !== event.deviceSequence || outbox.payloadJson !== payload) throw new Error(LEGACY_INCONSISTENT);
  await db.run(
    `UPDATE inventory_scan_events_mirror SET commit_state = 'committed', legacy_audit_version = 1
     WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND commit_state = 'pending'`,
    [key.inventoryId, key.snapshotId, event.eventId],
  );
  return "committed";
}

async function legacyCheck(db: StationDb, key: SnapshotKey, event: EventRow, gtin14: string | null): Promise<boolean> {
  if (event.rawPayload === null || gtin14 === null) return false;
  const { result } = await readScanFacts(db, key, gtin14, event.rawPayload);
  if (result.verdict === "invalid") return false;
  const shape = shapeOf(result);
  if (shape.kind !== event.kind || shape.codeHash !== event.codeHash || shape.identity !== event.normalizedIdentity) return false;
  if (event.localVerdict === "duplicate") return hasValidEvidence(db, key, event);
  if (event.localVerdict === "unknown") {
    if (event.kind === "item") return event.codeHash !== null && (await readSnapshotCode(db, key, event.codeHash)) === null;
    return event.kind === "old_box";
  }
  if (!isClass(event.localVerdict) || event.activeProductionDate === null) return false;
  let origin: string | null = null;
  if (result.scan.kind === "item") {
    const code = await readSnapshotCode(db, key, result.scan.codeHash);
    origin = code === null ? null : originClassification(code);
  } else if (result.scan.kind === "known_box") {
    const children = result.scan.children;
    origin = CLASS_ORDER.find((c) => children.some((k) => k.origin === c)) ?? null;
  }
  if (origin !== event.localVerdict) return false;
  const claims = claimsFor(result);
  await claimCodes(db, key, event, claims);
  const owned = await readResultsOf(db, key, event.eventId);
  return owned.length > 0 && owned.length === claims.filter((c) => owned.some((o) => o.codeHash === c.codeHash)).length && (await ownedAgree(db, key, event));
}

async function taskGtin(db: StationDb, key: SnapshotKey): Promise<string | null> {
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

async function recover(db: StationDb, key: SnapshotKey, excludedEventId: string | null): Promise<InventoryRecovery> {
  let recoveredCommitted = 0;
  let failed = 0;
  const legacy = await readEvents(
    db,
    key,
    "legacy_audit_version = 0 AND commit_state IN ('pending', 'committed') AND kind <> 'repack_action'",
    [],
    "device_sequence, device_id, event_id",
  );
  const gtin14 = legacy.length > 0 ? await taskGtin(db, key) : null;
  for (const event of legacy) {
    if (event.eventId === excludedEventId) continue;
    if ((await repairLegacy(db, key, event, gtin14)) === "committed") recoveredCommitted++;
    else failed++;
  }
  const pending = await readEvents(db, key, "commit_state = 'pending' AND legacy_audit_version = 1", [], "device_id, device_sequence, event_id");
  for (const event of pending) {
    if (event.eventId === excludedEventId) continue;
    if ((await recoverPending(db, key, event)) === "committed") recoveredCommitted++;
    else failed++;
  }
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
  return { requiresRescan: orphans.length > 0, recoveredCommitted, failed };
}

/** Finishes or fails the events of the snapshot that a crash left half done. */
export function recoverInventoryEvents(db: StationDb, inventoryId: string, snapshotId: string): Promise<InventoryRecovery> {
  return enqueue(() => recover(db, { inventoryId, snapshotId }, null));
}
