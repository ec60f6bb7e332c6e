// The repack workflow of an inventory: an old box's SSCC opens a new box
// with a serial of the inventory's own block, each bottle scanned goes into
// it, and the box closes at the inventory's capacity. Every step is one row
// of `inventory_repack_journal`, whose trigger applies it to boxes, items,
// claims, events and the outbox in the same statement. With a credential
// generation the device sequence (and the box's serial and date) are raised
// in the same atomic batch as the row, and the steps that spend a budget
// (a bottle added, a box closed) go through the offline-grant engine.
import { parseSsccInput, buildSscc } from "../../../devices/codes/gs1";
import { markingCodeHash, parseMarkingCode } from "../../../devices/codes/marking-code";
import { acquireCommitLease, type CredentialGeneration } from "../../../link/credentialGeneration";
import { OfflineGrantEngine, type CompletionReads, type CompletionRequest } from "../../../link/grants/engine";
import { errorText, readInventoryExecutionScope, tolerateStaleExecutionScope, type ExecutionScope } from "../../../link/grants/executionScope";
import { grantModeOf, grantOwnerOf, readInstallState, type OfflineGrantInstallState } from "../../../link/grants/installState";
import { startRead } from "../../../link/grants/startedRead";
import type { ClockSample } from "../../../link/grantClock";
import { isOperatorActive } from "../../../store/roster/rosterStore";
import { EXPECTED_CHANGES_MISSED, type AtomicStatementInput, type SqlValue, type StationDb } from "../../../store/station-db";
import { classifyInventoryScan, type InventoryScanResult } from "../protocol/classify";
import { GRANT_DENIED_PREFIX, INVENTORY_START_CAPABILITY, LEAVE_PENDING } from "../check/engine";
import { claimOf, readBoxChildren, readResult, readSnapshotCode, type SnapshotKey } from "../store/engineStore";
import type { InventorySsccBlock } from "../protocol/records";
import { peekRepackSerial, raiseRepackSerialStatement, takeRepackSerial } from "./repackPool";
import {
  readRepackBox,
  readRepackJournalRow,
  readRepackView,
  repackPhaseOf,
  type RepackBox,
  type RepackJournalRow,
  type RepackPrintState,
  type RepackView,
} from "../store/repackStore";

export const REPACK_TEXT = {
  terminalDateMissing: "inventory repack terminal date is missing",
  printingPending: "inventory repack printing is pending",
  boxInvalidated: "inventory repack box is invalidated",
  poolExhausted: "inventory repack SSCC pool is exhausted",
  otherTerminal: "inventory repack box belongs to another terminal",
  boxNotOpen: "inventory repack box is not open",
  dateFrozen: "inventory repack non-empty box date is frozen",
  boxEmpty: "inventory repack box is empty",
  lastItemMissing: "inventory repack last item is missing",
  notInvalidated: "inventory repack box is not invalidated",
  notClaimLost: "inventory repack box is not a claim-lost conflict",
  identityChanged: "inventory repack event identity changed",
  persistenceFailed: "inventory repack journal persistence failed",
  sequenceFailed: "inventory repack sequence allocation failed",
  payloadInvalid: "inventory repack journal payload is invalid",
  transactionUnavailable: "offline grant recovery transaction unavailable",
} as const;

export const GRANT_AWARE_OWNER_REQUIRED = "grant_aware_owner_required";
export const INVENTORY_REPACK_EVENT = "inventory.repack.v1";
export const INVENTORY_BOX_CLOSE_EVENT = "inventory.box.close.v1";
const MISSING_SNAPSHOT = "missing";

export type RepackVerdict =
  | "old-box-selected"
  | "capacity-closed"
  | "expected"
  | "protected"
  | "known-ineligible"
  | "unknown"
  | "duplicate"
  | "invalid"
  | "source-date-mismatch"
  | "date-mismatch";

export interface RepackAnswer {
  verdict: RepackVerdict;
  boxId: string | null;
  newSscc: string | null;
  itemCount: number;
  printState: RepackPrintState | null;
  sourceParentMismatch: boolean;
  sourceProductionDate: string | null;
}

export interface RepackInput {
  inventoryId: string;
  snapshotId: string;
  deviceId: string;
  operatorId: string;
  taskGtin14: string;
  issuerPrefix: string;
  /** The manifest's `boxCapacity`. */
  boxCapacity: number;
  /** The manifest's live SSCC block: new boxes take serials from it alone. */
  ssccBlock: InventorySsccBlock | null;
}

export interface RepackScanInput extends RepackInput {
  raw: string;
  eventId: string;
  scannedAt: string;
  acceptSourceDateMismatch?: boolean;
}

export type RepackActionInput =
  | { action: "remove-last" }
  | { action: "clear-box" }
  | { action: "close-incomplete" }
  | { action: "change-date"; productionDate: string };

export interface RepackActionRequest extends RepackInput {
  eventId: string;
  changedAt: string;
}

export interface RepackOptions {
  sampleClock?: () => Promise<ClockSample>;
  newId?: () => string;
}

// ---- One queue per station and snapshot

const queues = new Map<string, Promise<unknown>>();

/** Runs work after the earlier work of the same key, whatever its outcome. */
export function enqueueKeyed<T>(key: string, work: () => Promise<T>): Promise<T> {
  const before = queues.get(key) ?? Promise.resolve();
  const run = before.then(work, work);
  const tail = run.catch(() => undefined);
  queues.set(key, tail);
  void tail.then(() => {
    if (queues.get(key) === tail) queues.delete(key);
  });
  return run;
}

const stationKey = (i: Pick<RepackInput, "inventoryId" | "snapshotId" | "deviceId">) => JSON.stringify(["repack", i.inventoryId, i.snapshotId, i.deviceId]);

// ---- The journal row and its write

interface JournalWrite {
  eventId: string;
  operatorId: string;
  occurredAt: string;
  kind: "item" | "old_box" | "repack_action";
  identity: string;
  codeHash: string | null;
  canonicalRaw: string | null;
  activeDate: string | null;
  verdict: string;
  action: string;
  boxId: string;
  itemId: string | null;
  oldSscc: string | null;
  newSscc: string | null;
  capacity: number | null;
  productionDate: string | null;
  position: number | null;
  closeBox: boolean;
  sourceParentMismatch: boolean;
  /** The repack action as sent, keys in their digest order; none for an item that adds nothing. */
  repack: Record<string, unknown> | null;
}

type Decision = { eventType: typeof INVENTORY_REPACK_EVENT; facts: { units: 1 } } | { eventType: typeof INVENTORY_BOX_CLOSE_EVENT; facts: { containers: 1 } };
const REPACK_DECISION: Decision = { eventType: INVENTORY_REPACK_EVENT, facts: { units: 1 } };
const CLOSE_DECISION: Decision = { eventType: INVENTORY_BOX_CLOSE_EVENT, facts: { containers: 1 } };

function payloadOf(w: JournalWrite, sequence: number): string {
  return JSON.stringify({
    eventId: w.eventId,
    deviceSequence: sequence,
    operatorId: w.operatorId,
    scannedAt: w.occurredAt,
    kind: w.kind,
    normalizedIdentity: w.identity,
    codeHash: w.codeHash,
    canonicalRaw: w.canonicalRaw,
    activeProductionDate: w.activeDate,
    localVerdict: w.verdict,
    ...(w.repack === null ? {} : { repack: w.repack }),
  });
}

const JOURNAL_COLUMNS = `inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, occurred_at, event_kind, normalized_identity,
  code_hash, canonical_raw, active_production_date, local_verdict, action, box_id, item_id, old_sscc, new_sscc, capacity, production_date,
  position, close_box, source_parent_mismatch, payload_json`;

function journalValues(key: SnapshotKey, deviceId: string, w: JournalWrite, sequence: number): SqlValue[] {
  return [
    key.inventoryId,
    key.snapshotId,
    w.eventId,
    deviceId,
    sequence,
    w.operatorId,
    w.occurredAt,
    w.kind,
    w.identity,
    w.codeHash,
    w.canonicalRaw,
    w.activeDate,
    w.verdict,
    w.action,
    w.boxId,
    w.itemId,
    w.oldSscc,
    w.newSscc,
    w.capacity,
    w.productionDate,
    w.position,
    w.closeBox ? 1 : 0,
    w.sourceParentMismatch ? 1 : 0,
    payloadOf(w, sequence),
  ];
}

const TERMINAL_KEY = "inventory_id = ? AND snapshot_id = ? AND device_id = ?";
const terminalKey = (key: SnapshotKey, deviceId: string): SqlValue[] => [key.inventoryId, key.snapshotId, deviceId];

const decided = (allow: boolean) =>
  `EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ? AND json_extract(d.decision_json, '$.allow') = ${allow ? 1 : 0})`;
const decisionId = (eventId: string, decision: Decision) => `${eventId}#${decision.eventType}`;

interface GrantPath {
  engine: OfflineGrantEngine;
  owner: ReturnType<typeof grantOwnerOf>;
  execution: ExecutionScope;
  snapshotDigest: string;
}

interface WriteContext {
  db: StationDb;
  key: SnapshotKey;
  deviceId: string;
  generation: CredentialGeneration | null;
  options: RepackOptions;
}

const engineOf = (ctx: WriteContext) => new OfflineGrantEngine(ctx.db, ctx.options.sampleClock ? { sampleClock: ctx.options.sampleClock } : {});

/**
 * The reads a decided write of `decisionEventId` needs, started before the
 * scan's own checks so that none waits for another.
 */
interface StartedGrantReads {
  engine: OfflineGrantEngine;
  decisionEventId: string;
  completion: CompletionReads;
  scope: Promise<ExecutionScope>;
}

function startGrantReads(ctx: WriteContext, decisionEventId: string): StartedGrantReads {
  const engine = engineOf(ctx);
  return {
    engine,
    decisionEventId,
    completion: engine.startCompletionReads(decisionEventId, { taskKind: "inventory", taskId: ctx.key.inventoryId }),
    scope: startRead(readInventoryExecutionScope(ctx.db, ctx.key.inventoryId)),
  };
}

async function grantPathFor(ctx: WriteContext, started: StartedGrantReads | null): Promise<GrantPath | null> {
  const installState = await (started?.completion.installState ?? readInstallState(ctx.db));
  if (installState === null) return null;
  const execution = await tolerateStaleExecutionScope(grantModeOf(installState), () => started?.scope ?? readInventoryExecutionScope(ctx.db, ctx.key.inventoryId));
  if (execution === null) return null;
  const engine = started?.engine ?? engineOf(ctx);
  const newest = (await (started?.completion.grants ?? engine.grants())).tasks.find(
    (t) => t.grant.kindOfGrant === "task" && t.grant.taskKind === "inventory" && t.grant.taskId === ctx.key.inventoryId,
  );
  return { engine, owner: grantOwnerOf(installState), execution, snapshotDigest: newest?.grant.snapshotDigest ?? MISSING_SNAPSHOT };
}

async function checkWritten(ctx: WriteContext, w: JournalWrite): Promise<void> {
  const row = await readRepackJournalRow(ctx.db, ctx.key, w.eventId);
  if (row === null) throw new Error(REPACK_TEXT.persistenceFailed);
  if (row.normalizedIdentity !== w.identity || row.deviceId !== ctx.deviceId || row.action !== w.action) throw new Error(REPACK_TEXT.identityChanged);
}

// Without a credential generation: the sequence taken at once, then a plain insert.
async function writePlain(ctx: WriteContext, w: JournalWrite, plainBefore: () => Promise<void>): Promise<void> {
  const { db, key, deviceId } = ctx;
  const rows = await db.all<{ next_device_sequence: number }>(`SELECT next_device_sequence FROM inventory_terminal_state WHERE ${TERMINAL_KEY}`, terminalKey(key, deviceId));
  const sequence = Number(rows[0]?.next_device_sequence ?? NaN);
  if (!Number.isSafeInteger(sequence)) throw new Error(REPACK_TEXT.sequenceFailed);
  const raised = await db.all(
    `UPDATE inventory_terminal_state SET next_device_sequence = next_device_sequence + 1, updated_at = ? WHERE ${TERMINAL_KEY} AND next_device_sequence = ? RETURNING 1 AS raised`,
    [w.occurredAt, ...terminalKey(key, deviceId), sequence],
  );
  if (raised.length !== 1) throw new Error(REPACK_TEXT.sequenceFailed);
  await plainBefore();
  const values = journalValues(key, deviceId, w, sequence);
  await db.run(`INSERT INTO inventory_repack_journal (${JOURNAL_COLUMNS}) VALUES (${values.map(() => "?").join(", ")}) ON CONFLICT DO NOTHING`, values);
  await checkWritten(ctx, w);
}

// With a credential generation: the sequence raise, any extra statements and
// the journal row in one batch, decided by the grant engine when the step
// needs a decision and grants are installed.
// `started`: the terminal row's next sequence as the scan read it and the
// reads of the scan's decision, started with the scan's own.
async function writeAtomic(
  ctx: WriteContext,
  w: JournalWrite,
  decisions: readonly Decision[],
  extra: readonly AtomicStatementInput[],
  answer: unknown,
  started: { sequence: number; grants: StartedGrantReads | null } | null = null,
): Promise<void> {
  const { db, key, deviceId } = ctx;
  if (typeof db.atomic !== "function") throw new Error(REPACK_TEXT.transactionUnavailable);
  // A sequence read earlier serves only a write without a decision: there
  // the raise must change its row, and a miss is tried once more on a fresh
  // read (a print outcome of another box may take a sequence meanwhile).
  const early = decisions.length === 0 ? started : null;
  const ids = decisions.map((d) => decisionId(w.eventId, d));
  // The started reads serve one decision of the event they were started for.
  const startedGrants = started?.grants && decisions.length === 1 && started.grants.decisionEventId === ids[0] ? started.grants : null;
  const sequenceRead =
    early === null
      ? startRead(db.all<{ next_device_sequence: number }>(`SELECT next_device_sequence FROM inventory_terminal_state WHERE ${TERMINAL_KEY}`, terminalKey(key, deviceId)))
      : null;
  const grantsRead = decisions.length > 0 ? startRead(grantPathFor(ctx, startedGrants)) : null;
  const sequence = early?.sequence ?? Number((await sequenceRead!)[0]?.next_device_sequence ?? NaN);
  if (!Number.isSafeInteger(sequence)) throw new Error(REPACK_TEXT.sequenceFailed);
  const grants = grantsRead === null ? null : await grantsRead;
  const guardIds = grants === null ? [] : ids;
  const allowed = guardIds.map(() => decided(true)).join(" AND ");
  const guard = allowed === "" ? "" : ` AND ${allowed}`;
  const raise: AtomicStatementInput = {
    sql: `UPDATE inventory_terminal_state SET next_device_sequence = next_device_sequence + 1, updated_at = ? WHERE ${TERMINAL_KEY} AND next_device_sequence = ?${guard}`,
    values: [w.occurredAt, ...terminalKey(key, deviceId), sequence, ...guardIds],
    ...(grants === null ? { expectedChanges: 1 } : {}),
  };
  const values = journalValues(key, deviceId, w, sequence);
  const insert: AtomicStatementInput = {
    sql: `INSERT INTO inventory_repack_journal (${JOURNAL_COLUMNS}) SELECT ${values.map(() => "?").join(", ")}
          WHERE EXISTS (SELECT 1 FROM inventory_terminal_state WHERE ${TERMINAL_KEY} AND next_device_sequence = ?)${guard}`,
    values: [...values, ...terminalKey(key, deviceId), sequence + 1, ...guardIds],
    ...(grants === null ? { expectedChanges: 1 } : {}),
  };
  if (grants === null) {
    try {
      await db.atomic([raise, ...extra, insert]);
    } catch (error) {
      if (early === null || errorText(error) !== EXPECTED_CHANGES_MISSED) throw error;
      return writeAtomic(ctx, w, decisions, extra, answer, null);
    }
  } else {
    const payload = payloadOf(w, sequence);
    const request = (d: Decision, id: string): CompletionRequest => ({
      operatorId: w.operatorId,
      intent: {
        owner: grants.owner,
        capability: INVENTORY_START_CAPABILITY,
        taskId: key.inventoryId,
        snapshotDigest: grants.snapshotDigest,
        eventId: id,
        eventType: d.eventType,
        cost: {},
      },
      execution: grants.execution,
      event: { payload, eventType: d.eventType },
      facts: d.facts,
      result: answer,
    });
    const owner = [raise, ...extra, insert];
    let verdicts;
    if (decisions.length === 2) {
      const pair = await grants.engine.commitCompletionPair({ first: request(decisions[0]!, ids[0]!), second: request(decisions[1]!, ids[1]!), ownerStatements: owner });
      verdicts = [pair.first, pair.second];
    } else {
      verdicts = [(await grants.engine.commitCompletion({ ...request(decisions[0]!, ids[0]!), ownerStatements: owner }, startedGrants?.completion)).decision];
    }
    const denial = verdicts.find((v) => !v.allow);
    if (denial) throw new Error(GRANT_DENIED_PREFIX + (denial.reason ?? "denied"));
  }
  await checkWritten(ctx, w);
}

// ---- Answers

function answerOf(verdict: RepackVerdict, box: RepackBox | null, extra: Partial<RepackAnswer> = {}): RepackAnswer {
  return {
    verdict,
    boxId: box?.boxId ?? null,
    newSscc: box?.newSscc ?? null,
    itemCount: box?.itemCount ?? 0,
    printState: box?.printState ?? null,
    sourceParentMismatch: false,
    sourceProductionDate: null,
    ...extra,
  };
}

// The answer of an event already journalled, rebuilt with the box as it is now.
async function storedAnswer(ctx: WriteContext, eventId: string, identity: string | null): Promise<RepackAnswer | null> {
  const row = await readRepackJournalRow(ctx.db, ctx.key, eventId);
  if (row === null) return null;
  if (row.deviceId !== ctx.deviceId || (identity !== null && row.normalizedIdentity !== identity)) throw new Error(REPACK_TEXT.identityChanged);
  try {
    JSON.parse(row.payloadJson);
  } catch {
    throw new Error(REPACK_TEXT.payloadInvalid);
  }
  const box = await readRepackBox(ctx.db, ctx.key, row.boxId);
  const verdict: RepackVerdict =
    row.action === "open-box"
      ? "old-box-selected"
      : row.action === "add-item" && row.closeBox
        ? "capacity-closed"
        : row.action !== "observe-only" && row.action !== "add-item"
          ? "expected"
          : (row.localVerdict as RepackVerdict);
  return answerOf(verdict, box);
}

// ---- Common checks

async function checkOwner(db: StationDb, generation: CredentialGeneration | null): Promise<void> {
  if (generation === null && (await readInstallState(db)) !== null) throw new Error(GRANT_DENIED_PREFIX + GRANT_AWARE_OWNER_REQUIRED);
}

async function checkOperator(db: StationDb, generation: CredentialGeneration | null, operatorId: string): Promise<void> {
  if (generation !== null && !(await isOperatorActive(db, operatorId))) throw new Error(GRANT_DENIED_PREFIX + "operator_unauthorized");
}

async function leavePending(ctx: WriteContext): Promise<boolean> {
  const rows = await ctx.db.all(
    "SELECT 1 FROM offline_grant_inventory_leave_intents WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ? AND left_at IS NULL LIMIT 1",
    terminalKey(ctx.key, ctx.deviceId),
  );
  return rows.length > 0;
}

function underLease<T>(generation: CredentialGeneration | null, work: () => Promise<T>): Promise<T> {
  if (generation === null) return work();
  const lease = acquireCommitLease(generation);
  if (!lease) return Promise.reject(new Error(GRANT_DENIED_PREFIX + "stale_credential"));
  return work().finally(() => lease.release());
}

const newUuid = (options: RepackOptions) => (options.newId ?? (() => crypto.randomUUID()))().toLowerCase();

// ---- Scanning

function scanIdentity(raw: string, phase: RepackView["phase"]): string | null {
  if (phase === "awaiting-old-box") {
    const sscc = parseSsccInput(raw);
    return sscc === null ? null : `old_box:${sscc}`;
  }
  try {
    return `item:${markingCodeHash(parseMarkingCode(raw))}`;
  } catch {
    return null;
  }
}

// The box date: the one date of the old box's expected, unprotected children that have one, else the active date.
async function oldBoxDate(ctx: WriteContext, sscc: string, active: string): Promise<string> {
  const dates = new Set(
    (await readBoxChildren(ctx.db, ctx.key, sscc))
      .filter((c) => c.expected && !c.protected && c.sourceProductionDate !== null)
      .map((c) => c.sourceProductionDate!),
  );
  return dates.size === 1 ? [...dates][0]! : active;
}

async function openBox(ctx: WriteContext, input: RepackScanInput, active: string, sequence: number): Promise<RepackAnswer> {
  const oldSscc = parseSsccInput(input.raw);
  if (oldSscc === null) return answerOf("invalid", null);
  const block = input.ssccBlock;
  if (block === null || block.issuerPrefix !== input.issuerPrefix) throw new Error(REPACK_TEXT.poolExhausted);
  const dateRead = startRead(oldBoxDate(ctx, oldSscc, active));
  const serialRead = ctx.generation === null ? null : startRead(peekRepackSerial(ctx.db, block));
  const boxDate = await dateRead;
  const boxId = newUuid(ctx.options);
  const write = (newSscc: string): JournalWrite => ({
    eventId: input.eventId,
    operatorId: input.operatorId,
    occurredAt: input.scannedAt,
    kind: "old_box",
    identity: `old_box:${oldSscc}`,
    codeHash: null,
    canonicalRaw: oldSscc,
    activeDate: boxDate,
    verdict: "unknown",
    action: "open-box",
    boxId,
    itemId: null,
    oldSscc,
    newSscc,
    capacity: input.boxCapacity,
    productionDate: boxDate,
    position: null,
    closeBox: false,
    sourceParentMismatch: false,
    repack: { action: "open-box", boxId, oldSscc, newSscc, capacity: input.boxCapacity, productionDate: boxDate },
  });
  const dateStatement = {
    sql: `UPDATE inventory_terminal_state SET active_production_date = ? WHERE ${TERMINAL_KEY}`,
    values: [boxDate, ...terminalKey(ctx.key, ctx.deviceId)],
  };
  if (ctx.generation === null) {
    const serial = await takeRepackSerial(ctx.db, block);
    if (serial === null) throw new Error(REPACK_TEXT.poolExhausted);
    await writePlain(ctx, write(buildSscc(0, block.issuerPrefix, serial)), async () => {
      if (boxDate !== active) await ctx.db.run(dateStatement.sql, dateStatement.values);
    });
  } else {
    const next = await serialRead!;
    if (next === null) throw new Error(REPACK_TEXT.poolExhausted);
    const extra = [raiseRepackSerialStatement(next.poolRowId, next.serial), ...(boxDate !== active ? [dateStatement] : [])];
    await writeAtomic(ctx, write(buildSscc(0, block.issuerPrefix, next.serial)), [], extra, null, { sequence, grants: null });
  }
  return answerOf("old-box-selected", await readRepackBox(ctx.db, ctx.key, boxId));
}

interface ItemFacts {
  result: InventoryScanResult;
  reattachable: boolean;
  snapshotDate: string | null;
  parentSscc: string | null;
}

interface ItemRows {
  code: Awaited<ReturnType<typeof readSnapshotCode>>;
  claim: Awaited<ReturnType<typeof readResult>>;
  /** An item of some box holds the code now. */
  held: boolean;
}

// The three reads go out at once.
async function readItemRows(ctx: WriteContext, codeHash: string): Promise<ItemRows> {
  const code = startRead(readSnapshotCode(ctx.db, ctx.key, codeHash));
  const claim = startRead(readResult(ctx.db, ctx.key, codeHash));
  const held = startRead(
    ctx.db.all("SELECT 1 FROM inventory_repack_items_mirror WHERE inventory_id = ? AND snapshot_id = ? AND code_hash = ? AND removed_at IS NULL LIMIT 1", [
      ctx.key.inventoryId,
      ctx.key.snapshotId,
      codeHash,
    ]),
  );
  return { code: await code, claim: await claim, held: (await held).length > 0 };
}

function itemFacts(ctx: WriteContext, input: RepackScanInput, codeHash: string, rows: ItemRows): ItemFacts {
  const { code, claim, held } = rows;
  const reattachable = claim !== null && claim.winningDeviceId === ctx.deviceId && code !== null && code.expected && !code.protected && !held;
  const result = classifyInventoryScan(input.raw, {
    gtin14: input.taskGtin14,
    snapshotCode: (h) => (h === codeHash ? code : null),
    childrenOf: () => [],
    localClaim: (h) => (h === codeHash ? claimOf(claim) : null),
  });
  return { result, reattachable, snapshotDate: code?.sourceProductionDate ?? null, parentSscc: code?.parentSscc ?? null };
}

async function addItem(ctx: WriteContext, input: RepackScanInput, view: RepackView, active: string, reads: ScanReads): Promise<RepackAnswer> {
  const box = view.box!;
  if (box.ownerDeviceId !== ctx.deviceId) throw new Error(REPACK_TEXT.otherTerminal);
  const codeHash = reads.codeHash;
  if (codeHash === null || reads.item === null) return answerOf("invalid", box);
  const facts = itemFacts(ctx, input, codeHash, await reads.item);
  const result = facts.result;
  if (result.verdict === "invalid" || result.scan.kind !== "item") return answerOf("invalid", box);
  const acceptable = result.verdict === "expected" || facts.reattachable;
  if (acceptable && !input.acceptSourceDateMismatch && facts.snapshotDate !== null && facts.snapshotDate !== box.productionDate) {
    return answerOf("source-date-mismatch", box, { sourceProductionDate: facts.snapshotDate });
  }
  const sameDate = active === box.productionDate;
  const adds = acceptable && sameDate;
  const closing = adds && box.itemCount + 1 === box.capacity;
  const mismatch = facts.parentSscc !== box.oldSsccContext;
  const itemId = adds ? newUuid(ctx.options) : null;
  const position = box.itemCount + 1;
  const write: JournalWrite = {
    eventId: input.eventId,
    operatorId: input.operatorId,
    occurredAt: input.scannedAt,
    kind: "item",
    identity: `item:${codeHash}`,
    codeHash,
    canonicalRaw: result.scan.canonicalRaw,
    activeDate: active,
    verdict: result.verdict,
    action: adds ? "add-item" : "observe-only",
    boxId: box.boxId,
    itemId,
    oldSscc: null,
    newSscc: null,
    capacity: null,
    productionDate: adds ? box.productionDate : null,
    position: adds ? position : null,
    closeBox: closing,
    sourceParentMismatch: adds && mismatch,
    repack: adds ? { action: "add-item", boxId: box.boxId, itemId, position, closeBox: closing } : null,
  };
  // A bottle taken out and scanned back is this station's own claim: it
  // classifies as a duplicate, but it goes into the box, so it answers as added.
  const verdict: RepackVerdict = acceptable && !sameDate ? "date-mismatch" : closing ? "capacity-closed" : adds ? "expected" : result.verdict;
  const decisions = adds ? (closing ? [REPACK_DECISION, CLOSE_DECISION] : [REPACK_DECISION]) : [];
  if (ctx.generation === null) await writePlain(ctx, write, async () => undefined);
  else await writeAtomic(ctx, write, decisions, [], { verdict, boxId: box.boxId }, { sequence: view.terminal!.nextDeviceSequence, grants: reads.grants });
  const after = await readRepackBox(ctx.db, ctx.key, box.boxId);
  return answerOf(verdict, after, { sourceParentMismatch: mismatch });
}

/** Every read a repack scan may decide on, started together before any is needed. */
interface ScanReads {
  installState: Promise<OfflineGrantInstallState | null> | null;
  view: Promise<RepackView>;
  journalRow: Promise<RepackJournalRow | null>;
  leavePending: Promise<boolean>;
  operatorActive: Promise<boolean> | null;
  /** The code of a scan that reads as a marking code, its rows, and the reads of its add-item decision. */
  codeHash: string | null;
  item: Promise<ItemRows> | null;
  grants: StartedGrantReads | null;
}

function codeHashOf(raw: string): string | null {
  try {
    return markingCodeHash(parseMarkingCode(raw));
  } catch {
    return null;
  }
}

function startScanReads(ctx: WriteContext, input: RepackScanInput): ScanReads {
  const codeHash = codeHashOf(input.raw);
  return {
    installState: ctx.generation === null ? startRead(readInstallState(ctx.db)) : null,
    view: startRead(readRepackView(ctx.db, ctx.key, ctx.deviceId)),
    journalRow: startRead(readRepackJournalRow(ctx.db, ctx.key, input.eventId)),
    leavePending: startRead(leavePending(ctx)),
    operatorActive: ctx.generation === null ? null : startRead(isOperatorActive(ctx.db, input.operatorId)),
    codeHash,
    item: codeHash === null ? null : startRead(readItemRows(ctx, codeHash)),
    grants: ctx.generation === null || codeHash === null ? null : startGrantReads(ctx, decisionId(input.eventId, REPACK_DECISION)),
  };
}

async function scan(ctx: WriteContext, input: RepackScanInput): Promise<RepackAnswer> {
  // Every read goes out at once; each is awaited where its check comes, so
  // the checks keep their order.
  const reads = startScanReads(ctx, input);
  if (reads.installState !== null && (await reads.installState) !== null) throw new Error(GRANT_DENIED_PREFIX + GRANT_AWARE_OWNER_REQUIRED);
  const view = await reads.view;
  const row = await reads.journalRow;
  if (row !== null) {
    const stored = await storedAnswer(ctx, input.eventId, null);
    const identity = row.eventKind === "old_box" ? scanIdentity(input.raw, "awaiting-old-box") : scanIdentity(input.raw, "scanning");
    if (row.normalizedIdentity !== identity) throw new Error(REPACK_TEXT.identityChanged);
    if (stored !== null) return stored;
  }
  if (await reads.leavePending) throw new Error(LEAVE_PENDING);
  if (reads.operatorActive !== null && !(await reads.operatorActive)) throw new Error(GRANT_DENIED_PREFIX + "operator_unauthorized");
  const active = view.terminal?.activeProductionDate ?? null;
  if (active === null) throw new Error(REPACK_TEXT.terminalDateMissing);
  if (view.phase === "closed-pending-print") throw new Error(REPACK_TEXT.printingPending);
  if (view.phase === "invalidated") throw new Error(REPACK_TEXT.boxInvalidated);
  if (view.phase === "awaiting-old-box") return openBox(ctx, input, active, view.terminal!.nextDeviceSequence);
  return addItem(ctx, input, view, active, reads);
}

function contextOf(db: StationDb, input: RepackInput, generation: CredentialGeneration | null, options: RepackOptions): WriteContext {
  return { db, key: { inventoryId: input.inventoryId, snapshotId: input.snapshotId }, deviceId: input.deviceId, generation, options };
}

/** Records one repack scan: an old box opens a new box, a bottle goes into the open one. */
export function scanRepack(db: StationDb, input: RepackScanInput, generation: CredentialGeneration | null, options: RepackOptions = {}): Promise<RepackAnswer> {
  const ctx = contextOf(db, input, generation, options);
  return enqueueKeyed(stationKey(input), () => underLease(generation, () => scan(ctx, input)));
}

// ---- Actions on the open box

async function act(ctx: WriteContext, input: RepackActionRequest, request: RepackActionInput): Promise<RepackAnswer> {
  await checkOwner(ctx.db, ctx.generation);
  const view = await readRepackView(ctx.db, ctx.key, ctx.deviceId);
  const row = await readRepackJournalRow(ctx.db, ctx.key, input.eventId);
  if (row !== null) {
    if (row.action !== request.action || row.occurredAt !== input.changedAt) throw new Error(REPACK_TEXT.identityChanged);
    return (await storedAnswer(ctx, input.eventId, `repack_action:${request.action}:${row.boxId}`))!;
  }
  if (request.action === "close-incomplete" && (await leavePending(ctx))) throw new Error(LEAVE_PENDING);
  await checkOperator(ctx.db, ctx.generation, input.operatorId);
  const box = view.box;
  if (view.phase !== "scanning" || box === null) throw new Error(REPACK_TEXT.boxNotOpen);
  if (box.ownerDeviceId !== ctx.deviceId) throw new Error(REPACK_TEXT.otherTerminal);
  let itemId: string | null = null;
  if (request.action === "change-date" && box.itemCount > 0) throw new Error(REPACK_TEXT.dateFrozen);
  if (request.action === "remove-last") {
    if (box.itemCount === 0) throw new Error(REPACK_TEXT.boxEmpty);
    if (box.lastItemId === null) throw new Error(REPACK_TEXT.lastItemMissing);
    itemId = box.lastItemId;
  }
  const date = request.action === "change-date" ? request.productionDate : box.productionDate;
  const base = { boxId: box.boxId };
  const repack: Record<string, unknown> =
    request.action === "remove-last"
      ? { action: "remove-last", ...base, itemId, changedAt: input.changedAt }
      : request.action === "change-date"
        ? { action: "change-date", ...base, productionDate: date, changedAt: input.changedAt }
        : { action: request.action, ...base, changedAt: input.changedAt };
  const write: JournalWrite = {
    eventId: input.eventId,
    operatorId: input.operatorId,
    occurredAt: input.changedAt,
    kind: "repack_action",
    identity: `repack_action:${request.action}:${box.boxId}`,
    codeHash: null,
    canonicalRaw: null,
    activeDate: date,
    verdict: "repack-action",
    action: request.action,
    boxId: box.boxId,
    itemId,
    oldSscc: null,
    newSscc: null,
    capacity: null,
    productionDate: request.action === "change-date" ? date : null,
    position: null,
    closeBox: false,
    sourceParentMismatch: false,
    repack,
  };
  if (ctx.generation === null) await writePlain(ctx, write, async () => undefined);
  else await writeAtomic(ctx, write, request.action === "close-incomplete" ? [CLOSE_DECISION] : [], [], { action: request.action, boxId: box.boxId });
  return answerOf("expected", await readRepackBox(ctx.db, ctx.key, box.boxId));
}

/** Removes the last bottle, clears the box, changes an empty box's date or closes it incomplete. */
export function applyRepackAction(
  db: StationDb,
  input: RepackActionRequest,
  action: RepackActionInput,
  generation: CredentialGeneration | null,
  options: RepackOptions = {},
): Promise<RepackAnswer> {
  const ctx = contextOf(db, input, generation, options);
  return enqueueKeyed(stationKey(input), () => underLease(generation, () => act(ctx, input, action)));
}

async function resolve(ctx: WriteContext, input: RepackActionRequest): Promise<RepackAnswer> {
  await checkOwner(ctx.db, ctx.generation);
  const row = await readRepackJournalRow(ctx.db, ctx.key, input.eventId);
  if (row !== null) {
    if (row.action !== "resolve-conflict" || row.occurredAt !== input.changedAt) throw new Error(REPACK_TEXT.identityChanged);
    return (await storedAnswer(ctx, input.eventId, null))!;
  }
  await checkOperator(ctx.db, ctx.generation, input.operatorId);
  const view = await readRepackView(ctx.db, ctx.key, ctx.deviceId);
  const box = view.box;
  if (view.phase !== "invalidated" || box === null) throw new Error(REPACK_TEXT.notInvalidated);
  if (box.ownerDeviceId !== ctx.deviceId || box.invalidationSource !== "claim_lost") throw new Error(REPACK_TEXT.notClaimLost);
  const write: JournalWrite = {
    eventId: input.eventId,
    operatorId: input.operatorId,
    occurredAt: input.changedAt,
    kind: "repack_action",
    identity: `repack_action:resolve-conflict:${box.boxId}`,
    codeHash: null,
    canonicalRaw: null,
    activeDate: box.productionDate,
    verdict: "repack-action",
    action: "resolve-conflict",
    boxId: box.boxId,
    itemId: null,
    oldSscc: null,
    newSscc: null,
    capacity: null,
    productionDate: null,
    position: null,
    closeBox: false,
    sourceParentMismatch: false,
    repack: { action: "resolve-conflict", boxId: box.boxId, reason: "claim-lost", changedAt: input.changedAt },
  };
  if (ctx.generation === null) await writePlain(ctx, write, async () => undefined);
  else await writeAtomic(ctx, write, [], [], null);
  return answerOf("expected", await readRepackBox(ctx.db, ctx.key, box.boxId));
}

/** Clears a box lost to another station's claim and reopens it empty. */
export function resolveRepackConflict(
  db: StationDb,
  input: RepackActionRequest & { reason: "claim-lost" },
  generation: CredentialGeneration | null,
  options: RepackOptions = {},
): Promise<RepackAnswer> {
  const ctx = contextOf(db, input, generation, options);
  return enqueueKeyed(stationKey(input), () => underLease(generation, () => resolve(ctx, input)));
}

export { repackPhaseOf };
