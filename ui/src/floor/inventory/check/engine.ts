// The station's check-mode inventory work: each scan becomes an event with
// a local verdict, claims the codes it covers and is queued for delivery.
// A scan takes one road: the store gathers everything it decides on at
// once, this file decides the outcome, and the store's one batch writes the
// event, its claims, the outbox row and the move to "committed", so a crash
// leaves all of it or none. A retried event whose reservation is still
// "pending" takes the same road from that reservation; a batch whose facts
// changed under it writes nothing, and the road starts again from the
// facts. The recovery completes a pending event whose outbox row was
// written and fails the others (their claims dropped, the operator asked
// to scan again); a legacy event checked again is written through the same
// batch. Scans and recoveries run one at a time.
import { acquireCommitLease, type CredentialGeneration } from "../../../link/credentialGeneration";
import { OfflineGrantEngine, type CompletionReads, type CompletionRequest, type InstalledGrants } from "../../../link/grants/engine";
import { readInventoryExecutionScope, tolerateStaleExecutionScope, type ExecutionScope } from "../../../link/grants/executionScope";
import { grantModeOf, grantOwnerOf, readInstallState, type OfflineGrantInstallState } from "../../../link/grants/installState";
import { startRead } from "../../../link/grants/startedRead";
import type { ClockSample } from "../../../link/grantClock";
import { isOperatorActive } from "../../../store/roster";
import type { AtomicStatementInput, StationDb } from "../../../store/station-db";
import { classifyInventoryScan, inventoryDateHint, type InventoryScanResult } from "../protocol/classify";
import {
  claimOf,
  failLegacyEvent,
  failPendingEvent,
  readRecoveryWork,
  readRescanDue,
  readStoredEvent,
  readTerminal,
  reopenLegacyEvent,
  startScanReads,
  writeOutcome,
  writeTerminalDate,
  writeTerminalOperator,
  type EventRow,
  type FactsWanted,
  type NewClaim,
  type ResultRow,
  type ScanFacts,
  type ScanOutcome,
  type ScanStart,
  type StoredEvent,
  type SnapshotKey,
  type StoredVerdict,
  type Winner,
} from "../store/engineStore";
import { isCalendarDate } from "../protocol/records";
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
export const RESERVATION_FAILED = "inventory event reservation failed";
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
function eventPayloadJson(event: EventRow): string {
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

function classifyWith(facts: ScanFacts, gtin14: string, raw: string): InventoryScanResult {
  return classifyInventoryScan(raw, {
    gtin14,
    snapshotCode: (h) => facts.codes.get(h) ?? null,
    childrenOf: (s) => facts.children.get(s) ?? [],
    localClaim: (h) => claimOf(facts.results.get(h) ?? null),
  });
}

/**
 * The code or box whose facts a scan needs: the classifier asks
 * synchronously, so asked with nothing known it names them. Null for a scan
 * the station cannot take.
 */
function factsWanted(gtin14: string, raw: string, dueExcept: string | null): FactsWanted | null {
  const probe = classifyInventoryScan(raw, { gtin14, snapshotCode: () => null, childrenOf: () => [], localClaim: () => null });
  if (probe.verdict === "invalid") return null;
  const scan = probe.scan;
  return scan.kind === "item"
    ? { codeHash: scan.codeHash, sscc: null, identity: `item:${scan.codeHash}`, dueExcept }
    : { codeHash: null, sscc: scan.sscc, identity: `old_box:${scan.sscc}`, dueExcept };
}

/** The facts a stored event's duplicate evidence is checked on. */
function eventFactsWanted(event: EventRow): FactsWanted {
  const sscc = event.kind === "known_box" ? event.normalizedIdentity.slice("known_box:".length) : null;
  return { codeHash: event.kind === "item" ? event.codeHash : null, sscc, identity: event.normalizedIdentity, dueExcept: null };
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
  await writeTerminalDate(db, key, deviceId, operatorId, date, at);
}

/**
 * Names the operator who entered the inventory on this station's terminal
 * row (when the row exists): the leave of the inventory is decided for the
 * operator who entered it last. A row that already names the operator is
 * left as it is.
 */
export async function enterInventoryTerminal(db: StationDb, key: SnapshotKey, deviceId: string, operatorId: string, at: string): Promise<void> {
  await writeTerminalOperator(db, key, deviceId, operatorId, at);
}

export async function readInventoryProductionDate(db: StationDb, key: SnapshotKey, deviceId: string): Promise<string | null> {
  return (await readTerminal(db, key, deviceId))?.activeProductionDate ?? null;
}

/** The date a new event is recorded with; `setsDate` when the scan makes it the station's active one. */
type DateStep = { ok: true; date: string; setsDate: boolean } | { ok: false; answer: InventoryScanAnswer };

function settleDate(input: InventoryScanInput, result: InventoryScanResult, start: ScanStart): DateStep {
  const active = start.terminal?.activeProductionDate ?? null;
  const hint = input.acceptSourceDateMismatch ? ({ kind: "none" } as const) : inventoryDateHint(result);
  if (hint.kind === "none" || (hint.kind === "single" && hint.date === active)) {
    if (active === null) throw new Error(DATE_NOT_SELECTED);
    return { ok: true, date: active, setsDate: false };
  }
  // The first code of a new station names the date it works on.
  if (hint.kind === "single" && !start.anyEvent) return { ok: true, date: hint.date, setsDate: true };
  if (active === null) throw new Error(DATE_NOT_SELECTED);
  return {
    ok: false,
    answer: { outcome: "date-mismatch", activeDate: active, codeDate: hint.kind === "single" ? hint.date : null, mixed: hint.kind === "mixed" },
  };
}

// ---- Claims and verdict

function claimsFor(result: Exclude<InventoryScanResult, { verdict: "invalid" }>): NewClaim[] {
  if (result.verdict === "duplicate" || result.verdict === "unknown") return [];
  const scan = result.scan;
  if (scan.kind === "known_box") return scan.children.map((c) => ({ codeHash: c.codeHash, origin: c.origin }));
  if (scan.kind === "item") return [{ codeHash: scan.codeHash, origin: result.verdict }];
  return [];
}

// The claims an outcome's write wins: those of codes the facts show without a result.
const unclaimed = (facts: ScanFacts, claims: readonly NewClaim[]) => claims.filter((c) => (facts.results.get(c.codeHash) ?? null) === null);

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

// ---- Grants

interface GrantPath {
  engine: OfflineGrantEngine;
  installState: OfflineGrantInstallState;
  execution: ExecutionScope;
  snapshotDigest: string;
  /** The completion's reads, when they were started with the scan's own. */
  reads: CompletionReads | null;
}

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

/** Every grant read a scan decides on, started with its own reads. */
interface GrantReads {
  installState: Promise<OfflineGrantInstallState | null>;
  /** Only with a credential generation, as the three below. */
  operatorActive: Promise<boolean> | null;
  scope: Promise<ExecutionScope> | null;
  engine: OfflineGrantEngine | null;
  completion: CompletionReads | null;
}

const grantEngine = (db: StationDb, options: InventoryEngineOptions) => new OfflineGrantEngine(db, options.sampleClock ? { sampleClock: options.sampleClock } : {});

function startGrantReads(db: StationDb, input: InventoryScanInput, generation: CredentialGeneration | null, options: InventoryEngineOptions): GrantReads {
  const engine = generation === null ? null : grantEngine(db, options);
  const completion = engine?.startCompletionReads(input.eventId, { taskKind: "inventory", taskId: input.inventoryId }) ?? null;
  return {
    installState: completion?.installState ?? startRead(readInstallState(db)),
    operatorActive: generation === null ? null : startRead(isOperatorActive(db, input.operatorId)),
    scope: generation === null ? null : startRead(readInventoryExecutionScope(db, input.inventoryId)),
    engine,
    completion,
  };
}

/**
 * The grant path of a scan's write: on the first try from the reads started
 * with the scan's; a later try reads anew, as the batch before it wrote
 * nothing and the decision it would have recorded is not there.
 */
function grantPathOf(db: StationDb, input: InventoryScanInput, installState: OfflineGrantInstallState, reads: GrantReads, fresh: boolean, options: InventoryEngineOptions) {
  if (!fresh) return grantPathOn(reads.engine!, installState, () => reads.scope!, reads.completion!.grants, input.inventoryId, reads.completion);
  const engine = grantEngine(db, options);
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

function completionRequest(input: InventoryScanInput, outcome: ScanOutcome, settled: Settled, answer: InventoryScanAnswer, grants: GrantPath, ownerStatements: readonly AtomicStatementInput[]): CompletionRequest {
  return {
    operatorId: input.operatorId,
    intent: {
      owner: grantOwnerOf(grants.installState),
      capability: INVENTORY_START_CAPABILITY,
      taskId: input.inventoryId,
      snapshotDigest: grants.snapshotDigest,
      eventId: outcome.event.eventId,
      eventType: INVENTORY_SCAN_EVENT,
      cost: {},
    },
    execution: grants.execution,
    event: { input, payload: outcome.payload, verdict: outcome.event.localVerdict },
    facts: { units: settled.claimed },
    result: answer,
    ownerStatements,
  };
}

// How many times a write whose facts changed under it is decided again.
const WRITE_TRIES = 3;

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

interface Decided {
  outcome: ScanOutcome;
  settled: Settled;
  answer: InventoryScanAnswer;
}

/**
 * The outcome of a scan as its claims will leave it: the claims it wins are
 * the codes the facts show unclaimed, and the event also owns `owned`, the
 * results a reservation of it claimed before.
 */
function decideScan(
  result: Exclude<InventoryScanResult, { verdict: "invalid" }>,
  shape: ScanShape,
  facts: ScanFacts,
  base: EventRow,
  owned: readonly ResultRow[],
  write: Pick<ScanOutcome, "reserve" | "setsDate" | "keepOutbox">,
): Decided {
  const claims = claimsFor(result);
  const won = unclaimed(facts, claims);
  const settled = settleVerdict(facts, base, result.verdict, [...owned, ...won.map((c) => ({ originClassification: c.origin }))]);
  if (base.winner !== null && settled.winner !== null && !sameWinner(base.winner, settled.winner)) throw new Error(WINNER_EVIDENCE_MISMATCH);
  const event: EventRow = { ...base, localVerdict: settled.verdict, winner: settled.winner ?? base.winner };
  const answer: InventoryScanAnswer = {
    outcome: "recorded",
    verdict: settled.verdict,
    claimedCount: settled.claimed,
    boxChildCount: shape.boxChildCount,
    firstWinning: settled.verdict === "duplicate" ? event.winner : null,
    scanKind: shape.scanKind,
    serialSuffix: shape.serialSuffix,
    ssccSuffix: shape.ssccSuffix,
  };
  return { outcome: { ...write, event, claims, won: won.length, payload: eventPayloadJson(event) }, settled, answer };
}

/** The outcome of a new event, or the date mismatch answered instead. */
function decideNew(input: InventoryScanInput, result: Exclude<InventoryScanResult, { verdict: "invalid" }>, shape: ScanShape, facts: ScanFacts, start: ScanStart): Decided | InventoryScanAnswer {
  const date = settleDate(input, result, start);
  if (!date.ok) return date.answer;
  const localWinner = result.verdict === "duplicate" ? result.firstWinning : null;
  const event = newEvent(input, shape, start.terminal?.nextDeviceSequence ?? 1, date.date, result.verdict, localWinner);
  return decideScan(result, shape, facts, event, [], { reserve: true, setsDate: date.setsDate, keepOutbox: false });
}

/** The outcome of a retried event from its reservation; an outbox row it already wrote is kept when it holds the outcome. */
function decideReserved(result: Exclude<InventoryScanResult, { verdict: "invalid" }>, shape: ScanShape, facts: ScanFacts, existing: EventRow, stored: StoredEvent): Decided {
  const decided = decideScan(result, shape, facts, existing, stored.owned, { reserve: false, setsDate: false, keepOutbox: stored.outbox !== null });
  const outbox = stored.outbox;
  if (outbox !== null && (outbox.deviceSequence !== existing.deviceSequence || outbox.payloadJson !== decided.outcome.payload)) throw new Error(OUTBOX_RESERVATION_MISMATCH);
  return decided;
}

function writeScan(db: StationDb, key: SnapshotKey, input: InventoryScanInput, decided: Decided, grants: GrantPath | null): Promise<boolean> {
  if (grants === null) return writeOutcome(db, key, decided.outcome);
  return writeOutcome(db, key, decided.outcome, async (batch) => {
    const request = completionRequest(input, decided.outcome, decided.settled, decided.answer, grants, batch);
    const completion = await grants.engine.commitCompletion(request, grants.reads ?? undefined);
    if (!completion.decision.allow) throw new Error(GRANT_DENIED_PREFIX + (completion.decision.reason ?? "denied"));
    // A decision stored before for this event id without its event: nothing of the scan was written.
    if (completion.replay) throw new Error(OUTBOX_RESERVATION_MISMATCH);
  });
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
  // once; each is awaited where its check comes.
  const ask = { eventId: input.eventId, deviceId: input.deviceId, want: factsWanted(input.taskGtin14, input.raw, input.eventId) };
  const grantReads = startGrantReads(db, input, generation, options);
  let scan = startScanReads(db, key, ask);
  const installState = await grantReads.installState;
  if (installState !== null) {
    if (generation === null) throw new Error(GRANT_OWNER_REQUIRED);
    if (!(await grantReads.operatorActive!)) throw new Error(GRANT_OPERATOR_UNAUTHORIZED);
  }

  let recovered = false;
  for (let tries = 0; ; ) {
    const existing = await scan.existing;
    const start = await scan.start;
    if (existing === null && start.leavePending) throw new Error(LEAVE_PENDING);
    const facts = await scan.facts;
    const result = classifyWith(facts, input.taskGtin14, input.raw);
    if (result.verdict === "invalid") return invalidAnswer();
    const shape = shapeOf(result);
    if (existing !== null) {
      if (!matchesScan(existing, input, shape)) throw new Error(EVENT_PAYLOAD_MISMATCH);
      if (existing.commitState === "failed") throw new Error(EVENT_FAILED);
      if (existing.commitState === "committed") return storedAnswer(existing, (await scan.stored)!.owned.length, shape);
      if (existing.activeProductionDate === null) throw new Error(RESERVATION_DATE_MISSING);
    }
    if (facts.recoveryDue && !recovered) {
      // The facts are read again once the other events are finished or failed.
      await recover(db, key, input.eventId);
      recovered = true;
      scan = startScanReads(db, key, ask);
      continue;
    }

    const grants = installState === null || grantReads.engine === null ? null : await grantPathOf(db, input, installState, grantReads, tries > 0, options);
    if (existing === null && grants !== null) await refuseWithoutTrustedTime(grants);
    const decided = existing === null ? decideNew(input, result, shape, facts, start) : decideReserved(result, shape, facts, existing, (await scan.stored)!);
    if (!("settled" in decided)) return decided;
    if (await writeScan(db, key, input, decided, grants)) return decided.answer;
    // A claim or the sequence was taken after the facts were read (a
    // progress page, another writer of the terminal row), and the batch
    // wrote nothing: the scan is decided again on the facts as they are now.
    if (++tries === WRITE_TRIES) throw new Error(existing === null ? RESERVATION_FAILED : VERDICT_TRANSITION_FAILED);
    scan = startScanReads(db, key, ask);
  }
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

function ownedAgree(event: EventRow, owned: readonly ResultRow[]): boolean {
  if (isClass(event.localVerdict)) return owned.some((r) => r.originClassification === event.localVerdict);
  if (event.localVerdict === "unknown" || event.localVerdict === "duplicate") return owned.length === 0;
  return false;
}

async function failPending(db: StationDb, key: SnapshotKey, event: EventRow): Promise<void> {
  for (let round = 0; round < 3; round++) {
    const after = await failPendingEvent(db, key, event.eventId);
    if (after === null) throw new Error(PENDING_DISAPPEARED);
    if (after.commitState === "failed") return;
    if (after.commitState !== "pending") throw new Error(PENDING_RACED);
  }
  throw new Error(PENDING_RACED);
}

async function recoverPending(db: StationDb, key: SnapshotKey, event: EventRow): Promise<"committed" | "failed"> {
  if (event.localVerdict === "invalid") throw new Error(INVALID_NOT_RESERVABLE);
  // A duplicate's evidence is checked on its facts; the rest need none.
  const stored = await readStoredEvent(db, key, event.eventId, event.localVerdict === "duplicate" ? eventFactsWanted(event) : null);
  if (stored.outbox === null) {
    await failPending(db, key, event);
    return "failed";
  }
  const payload = eventPayloadJson(event);
  const consistent =
    stored.outbox.deviceSequence === event.deviceSequence &&
    stored.outbox.payloadJson === payload &&
    ownedAgree(event, stored.owned) &&
    (event.localVerdict !== "duplicate" || duplicateEvidence(stored.facts, event, true) !== null);
  if (!consistent) throw new Error(PENDING_INCONSISTENT);
  // Committed through the scan's own batch, the outbox row kept as it is.
  const kept: ScanOutcome = { event, reserve: false, setsDate: false, claims: [], won: 0, payload, keepOutbox: true };
  if (!(await writeOutcome(db, key, kept))) throw new Error(COMMIT_TRANSITION_FAILED);
  return "committed";
}

/**
 * What a legacy event's raw payload proves, on the facts read for it: null
 * when the check fails, else the claims it makes again (none for an unknown
 * or a duplicate). A class needs the stored production date, the snapshot's
 * origin class equal to the verdict, and at least one code it wins of that
 * class.
 */
function legacyClaims(event: EventRow, gtin14: string, facts: ScanFacts): NewClaim[] | null {
  const result = classifyWith(facts, gtin14, event.rawPayload!);
  if (result.verdict === "invalid") return null;
  const shape = shapeOf(result);
  if (shape.kind !== event.kind || shape.codeHash !== event.codeHash || shape.identity !== event.normalizedIdentity) return null;
  if (event.localVerdict === "duplicate") return duplicateEvidence(facts, event, true) === null ? null : [];
  if (event.localVerdict === "unknown") {
    if (event.kind === "item") return event.codeHash !== null && (facts.codes.get(event.codeHash) ?? null) === null ? [] : null;
    return event.kind === "old_box" ? [] : null;
  }
  if (!isClass(event.localVerdict) || event.activeProductionDate === null) return null;
  let origin: string | null = null;
  if (result.scan.kind === "item") {
    const code = facts.codes.get(result.scan.codeHash) ?? null;
    origin = code === null ? null : originClassification(code);
  } else if (result.scan.kind === "known_box") {
    const children = result.scan.children;
    origin = CLASS_ORDER.find((c) => children.some((k) => k.origin === c)) ?? null;
  }
  if (origin !== event.localVerdict) return null;
  const won = unclaimed(facts, claimsFor(result));
  return won.some((c) => c.origin === event.localVerdict) ? won : null;
}

// An event written before the engine audited its own: checked again from its
// raw payload, its claims made again, and kept only when all of it agrees.
async function repairLegacy(db: StationDb, key: SnapshotKey, event: EventRow, gtin14: string | null): Promise<"committed" | "failed"> {
  if (event.localVerdict === "invalid") throw new Error(INVALID_NOT_REPAIRABLE);
  const pending: EventRow = { ...event, commitState: "pending", auditVersion: 1 };
  const payload = eventPayloadJson(pending);
  for (let tries = 0; tries < WRITE_TRIES; tries++) {
    const want = event.rawPayload === null || gtin14 === null ? null : factsWanted(gtin14, event.rawPayload, null);
    const stored = await reopenLegacyEvent(db, key, event.eventId, want);
    const claims = want === null ? null : legacyClaims(pending, gtin14!, stored.facts);
    if (claims === null) {
      await failLegacyEvent(db, key, event.eventId);
      return "failed";
    }
    if (stored.outbox !== null && (stored.outbox.deviceSequence !== event.deviceSequence || stored.outbox.payloadJson !== payload)) throw new Error(LEGACY_INCONSISTENT);
    const outcome: ScanOutcome = { event: pending, reserve: false, setsDate: false, claims, won: claims.length, payload, keepOutbox: stored.outbox !== null };
    if (await writeOutcome(db, key, outcome)) return "committed";
  }
  throw new Error(COMMIT_TRANSITION_FAILED);
}

async function recover(db: StationDb, key: SnapshotKey, excludedEventId: string | null): Promise<InventoryRecovery> {
  let recoveredCommitted = 0;
  let failed = 0;
  const work = await readRecoveryWork(db, key);
  for (const event of work.legacy) {
    if (event.eventId === excludedEventId) continue;
    if ((await repairLegacy(db, key, event, work.taskGtin14)) === "committed") recoveredCommitted++;
    else failed++;
  }
  for (const event of work.pending) {
    if (event.eventId === excludedEventId) continue;
    if ((await recoverPending(db, key, event)) === "committed") recoveredCommitted++;
    else failed++;
  }
  return { requiresRescan: await readRescanDue(db, key), recoveredCommitted, failed };
}

/** Finishes or fails the events of the snapshot that a crash left half done. */
export function recoverInventoryEvents(db: StationDb, inventoryId: string, snapshotId: string): Promise<InventoryRecovery> {
  return enqueue(() => recover(db, { inventoryId, snapshotId }, null));
}
