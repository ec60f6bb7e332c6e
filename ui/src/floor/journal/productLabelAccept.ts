// An accepted code of a printing shift enters the store as one accept
// command whose trigger stores the code, journals the scan, queues it and
// starts the label job. Without offline grants that is one plain insert
// (refused once grants are installed); with them the scan and the label are
// decided by the grant engine as a pair, and the command is written in the
// same batch only when the label's decision allows.
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import {
  checkProductLabelAcceptance,
  foldProductLabelEvent,
  type ProductLabelAcceptance,
} from "../../devices/productLabels";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import { productLabelDestination, productLabelPinStatement } from "../../devices/printers/destinations";
import { acquireCommitLease, type CredentialGeneration } from "../../link/credentialGeneration";
import type { CompletionReads, CompletionRequest } from "../../link/grants/engine";
import { startRead } from "../../link/grants/startedRead";
import { readShiftExecutionScope, tolerateStaleExecutionScope, type ExecutionScope } from "../../link/grants/executionScope";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import type { GrantOwner } from "../../link/grants/schemas";
import { isOperatorActive } from "../../store/roster";
import type { AtomicStatementInput, SqlValue, StationDb } from "../../store/station-db";
import {
  grantEngine,
  grantModeOf,
  grantOwnerOf,
  newestShiftSnapshotDigest,
  readInstallState,
  SHIFT_SCAN_EVENT,
  SHIFT_START_CAPABILITY,
  type GrantPathOptions,
} from "./grantPath";
import { errorText, type ScanEvent } from "./records";
import { isDuplicateCodeError, recordScanWithGrants, recordScanWithoutGrants, writeScanRecords, type JournalDb } from "./scanWrite";

export type ProductLabelAcceptDb = JournalDb & Pick<StationDb, "atomic">;

/**
 * `pinned`: this very call stored the job, its first attempt pinned to
 * this printer in the same batch, so the job stands at its first event.
 */
export type ProductLabelAcceptResult =
  | { kind: "accepted"; jobId: string; pinned?: PrinterProfile }
  | { kind: "busy" }
  | { kind: "duplicate" };

export const SHIFT_LABEL_PREPARE_EVENT = "shift.label.prepare.v1";

export const ACCEPT_TEXT = {
  grantAwareOwnerRequired: "offline grant-aware product label owner required",
  idConflict: "Product label job ID already carries different acceptance data",
  staleCredential: "offline grant stale credential",
  replayMismatch: "offline grant label replay mismatch",
  operatorUnauthorized: "offline grant operator unauthorized",
  executionChanged: "offline grant prepared label execution changed",
} as const;

const COLUMNS = `credential_ownership, job_id, shift_id, terminal_id, operator_id, raw, code_hash, gtin14, serial,
  accepted_at, acceptance_json, command_digest, projection_json`;

/** The scan event id of an acceptance's pair: the label's own id names the label decision. */
export const acceptanceScanEventId = (acceptance: ProductLabelAcceptance) => `${acceptance.preparedEvent.eventId}#${SHIFT_SCAN_EVENT}`;

function commandValues(acceptance: ProductLabelAcceptance): SqlValue[] {
  const projection = foldProductLabelEvent(null, acceptance.preparedEvent, acceptance.policy.verification);
  return [
    acceptance.credentialOwnership,
    acceptance.jobId,
    acceptance.shiftId,
    acceptance.terminalId,
    acceptance.operatorId,
    acceptance.raw,
    acceptance.codeHash,
    acceptance.gtin14,
    acceptance.serial,
    acceptance.acceptedAt,
    JSON.stringify(acceptance),
    canonicalJsonDigest(acceptance),
    JSON.stringify(projection),
  ];
}

// A row of the same ownership and job leaves the insert without effect;
// `condition` is a further SQL condition with its own values.
function acceptStatement(acceptance: ProductLabelAcceptance, condition: string, values: SqlValue[]): AtomicStatementInput {
  return {
    sql: `INSERT INTO product_label_accept_commands (${COLUMNS})
SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE ${condition}
ON CONFLICT (credential_ownership, job_id) DO NOTHING`,
    values: [...commandValues(acceptance), ...values],
  };
}

const NO_INSTALL_STATE = "NOT EXISTS (SELECT 1 FROM offline_grant_install_state)";

interface StoredCommand {
  command_digest: string;
  acceptance_json: string;
}

async function storedCommandOf(db: Pick<StationDb, "all">, ownership: string, jobId: string): Promise<StoredCommand | undefined> {
  const rows = await db.all<StoredCommand>(
    "SELECT command_digest, acceptance_json FROM product_label_accept_commands WHERE credential_ownership = ? AND job_id = ?",
    [ownership, jobId],
  );
  return rows[0];
}

const storedCommand = (db: Pick<StationDb, "all">, acceptance: ProductLabelAcceptance) => storedCommandOf(db, acceptance.credentialOwnership, acceptance.jobId);

// The stored command carries this acceptance: the same digest, or a stored
// record that still digests to its own digest and, checked again, to ours.
function sameAcceptance(stored: StoredCommand, digest: string): boolean {
  if (stored.command_digest === digest) return true;
  try {
    const value = JSON.parse(stored.acceptance_json) as unknown;
    return canonicalJsonDigest(value) === stored.command_digest && canonicalJsonDigest(checkProductLabelAcceptance(value)) === digest;
  } catch {
    return false;
  }
}

function duplicateScan(acceptance: ProductLabelAcceptance, eventId: string): ScanEvent {
  return {
    eventId,
    shiftId: acceptance.shiftId,
    terminalId: acceptance.terminalId,
    raw: acceptance.raw,
    verdict: "duplicate",
    scannedAt: acceptance.acceptedAt,
    operatorId: acceptance.operatorId,
  };
}

type Refusal = "busy" | "duplicate" | null;

function refusalOf(error: unknown): Refusal {
  const text = errorText(error);
  if (text.includes("PRODUCT_LABEL_BUSY")) return "busy";
  if (isDuplicateCodeError(text)) return "duplicate";
  return null;
}

async function confirmStored(db: ProductLabelAcceptDb, acceptance: ProductLabelAcceptance): Promise<ProductLabelAcceptResult> {
  const stored = await storedCommand(db, acceptance);
  if (!stored || !sameAcceptance(stored, canonicalJsonDigest(acceptance))) {
    throw new Error(ACCEPT_TEXT.idConflict);
  }
  return { kind: "accepted", jobId: acceptance.jobId };
}

// The accept command alone; `guarded`: only while no offline grants are
// installed, checked in the same statement.
async function plainAccept(db: ProductLabelAcceptDb, acceptance: ProductLabelAcceptance, guarded: boolean): Promise<ProductLabelAcceptResult> {
  const statement = acceptStatement(acceptance, guarded ? NO_INSTALL_STATE : "1", []);
  try {
    await db.run(statement.sql, statement.values);
  } catch (error) {
    const refusal = refusalOf(error);
    if (refusal === "busy") return { kind: "busy" };
    if (refusal !== "duplicate") throw error;
    const scan = duplicateScan(acceptance, crypto.randomUUID());
    await (guarded ? recordScanWithoutGrants(db, scan, null) : writeScanRecords(db, scan, null));
    return { kind: "duplicate" };
  }
  if (guarded && !(await storedCommand(db, acceptance)) && (await readInstallState(db))) {
    throw new Error(ACCEPT_TEXT.grantAwareOwnerRequired);
  }
  return confirmStored(db, acceptance);
}

/** The plain accept, refused once offline grants are installed. */
export async function acceptProductLabelWithoutGrants(db: ProductLabelAcceptDb, value: ProductLabelAcceptance): Promise<ProductLabelAcceptResult> {
  const acceptance = checkProductLabelAcceptance(value);
  if (await readInstallState(db)) throw new Error(ACCEPT_TEXT.grantAwareOwnerRequired);
  return plainAccept(db, acceptance, true);
}

interface ScopeShape {
  shift?: Record<string, unknown>;
  product?: Record<string, unknown>;
}

/** Throws "offline grant prepared label execution changed" unless the
 * acceptance's policy and printed product facts are the scope's. */
export function assertLabelPolicyMatchesScope(acceptance: ProductLabelAcceptance, execution: ExecutionScope): void {
  const scope = (typeof execution.scope === "object" && execution.scope !== null ? execution.scope : {}) as ScopeShape;
  const shift = scope.shift ?? {};
  const product = scope.product ?? {};
  const { policy, fields } = acceptance;
  const snapshot = shift.validationPrintSnapshot as { digest?: unknown } | null | undefined;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  const productName = text(product.name);
  const same =
    policy.mode === "duplicate_dm" &&
    shift.validationPrintMode === policy.mode &&
    shift.allowPreviouslyAcceptedCodes === (policy.allowPreviouslyAcceptedCodes ?? false) &&
    shift.validationPrintVerification === policy.verification &&
    shift.validationPrintTemplateId === policy.templateId &&
    shift.validationPrintPolicyRevision === policy.policyRevision &&
    typeof snapshot === "object" &&
    snapshot !== null &&
    snapshot.digest === policy.snapshot.digest &&
    fields["product.name"] === productName &&
    fields["product.printName"] === (text(product.printName) || productName) &&
    fields["product.gtin"] === product.gtin14 &&
    fields["product.egais"] === text(product.egaisCode) &&
    fields["shift.no"] === shift.number &&
    fields["counterparty.name"] === text(shift.counterpartyName) &&
    acceptance.gtin14 === product.gtin14;
  if (!same) throw new Error(ACCEPT_TEXT.executionChanged);
}

function completion(
  acceptance: ProductLabelAcceptance,
  owner: GrantOwner,
  execution: ExecutionScope,
  snapshotDigest: string,
  eventId: string,
  eventType: string,
  result: unknown,
): CompletionRequest {
  return {
    operatorId: acceptance.operatorId,
    intent: { owner, capability: SHIFT_START_CAPABILITY, taskId: acceptance.shiftId, snapshotDigest, eventId, eventType, cost: {} },
    execution,
    event: acceptance,
    facts: { units: 1 },
    result,
  };
}

/** What the reads of an accept are keyed by, all known before its label is rendered. */
export interface LabelAcceptIds {
  ownership: string;
  jobId: string;
  /** The label's event id (that of the job's first event). */
  eventId: string;
  shiftId: string;
  operatorId: string;
}

/** The reads an accept under grants decides on, under way. */
export interface LabelAcceptReads {
  ids: LabelAcceptIds;
  reads: CompletionReads;
  stored: Promise<StoredCommand | undefined>;
  operator: Promise<boolean>;
  scope: Promise<ExecutionScope>;
}

const acceptIdsOf = (a: ProductLabelAcceptance): LabelAcceptIds => ({
  ownership: a.credentialOwnership,
  jobId: a.jobId,
  eventId: a.preparedEvent.eventId,
  shiftId: a.shiftId,
  operatorId: a.operatorId,
});

const sameAcceptIds = (a: LabelAcceptIds, b: LabelAcceptIds) =>
  a.ownership === b.ownership && a.jobId === b.jobId && a.eventId === b.eventId && a.shiftId === b.shiftId && a.operatorId === b.operatorId;

/**
 * Starts every read an accept under grants decides on, all at once: none
 * needs another's answer, and none needs the label, so they may go out
 * while it is rendered. Start them only under a commit lease and once
 * nothing the caller writes before the accept could change what they read;
 * each is awaited where its check comes, so the checks keep their order and
 * a failed read surfaces there.
 */
export function startLabelAcceptReads(db: ProductLabelAcceptDb, ids: LabelAcceptIds, options: GrantPathOptions = {}): LabelAcceptReads {
  const engine = grantEngine(db as StationDb, options);
  return {
    ids,
    reads: engine.startCompletionReads(ids.eventId, { taskKind: "shift", taskId: ids.shiftId }),
    stored: startRead(storedCommandOf(db, ids.ownership, ids.jobId)),
    operator: startRead(isOperatorActive(db, ids.operatorId)),
    scope: startRead(readShiftExecutionScope(db, ids.shiftId)),
  };
}

/**
 * The accept of a screen that holds a credential generation. Without
 * installed grants (or, observed, without a usable scope) it is the plain
 * accept; with them the scan and the label are decided together and the
 * command lands only with an allowing label decision. A denial fails with
 * "offline grant denied: " and its reason, leaving nothing but the decisions.
 * `pin`: the printer of the first attempt, pinned in the batch that stores
 * the job (the caller pins it itself when the answer does not say `pinned`).
 * `started`: the reads `startLabelAcceptReads` started for this acceptance.
 */
export async function acceptProductLabelWithGrants(
  db: ProductLabelAcceptDb,
  value: ProductLabelAcceptance,
  generation: CredentialGeneration,
  options: GrantPathOptions = {},
  pin?: PrinterProfile,
  started?: LabelAcceptReads,
): Promise<ProductLabelAcceptResult> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(ACCEPT_TEXT.staleCredential);
  try {
    const acceptance = checkProductLabelAcceptance(value);
    const ids = acceptIdsOf(acceptance);
    const { reads, stored: storedRead, operator: operatorRead, scope: scopeRead } =
      started && sameAcceptIds(started.ids, ids) ? started : startLabelAcceptReads(db, ids, options);
    const installState = await reads.installState;
    if (!installState) return await plainAccept(db, acceptance, true);
    const stored = await storedRead;
    if (stored) {
      if (sameAcceptance(stored, canonicalJsonDigest(acceptance))) return { kind: "accepted", jobId: acceptance.jobId };
      throw new Error(ACCEPT_TEXT.replayMismatch);
    }
    if (!(await operatorRead)) throw new Error(ACCEPT_TEXT.operatorUnauthorized);
    const execution = await tolerateStaleExecutionScope(grantModeOf(installState), () => scopeRead);
    if (!execution) return await plainAccept(db, acceptance, false);
    assertLabelPolicyMatchesScope(acceptance, execution);
    return await commitAcceptPair(db, acceptance, generation, { owner: grantOwnerOf(installState), execution, reads, options, pin });
  } finally {
    lease.release();
  }
}

interface AcceptPair {
  owner: GrantOwner;
  execution: ExecutionScope;
  reads: CompletionReads;
  options: GrantPathOptions;
  pin: PrinterProfile | undefined;
}

async function commitAcceptPair(
  db: ProductLabelAcceptDb,
  acceptance: ProductLabelAcceptance,
  generation: CredentialGeneration,
  pair: AcceptPair,
): Promise<ProductLabelAcceptResult> {
  const { owner, execution, reads, options, pin } = pair;
  const engine = grantEngine(db as StationDb, options);
  const snapshotDigest = newestShiftSnapshotDigest((await reads.grants).tasks, acceptance.shiftId);
  const labelEventId = acceptance.preparedEvent.eventId;
  const allowed = `EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ? AND json_extract(d.decision_json, '$.allow') = 1)`;
  const pinKey = productLabelDestination(acceptance.credentialOwnership, acceptance.jobId, acceptance.preparedEvent.attemptId);
  let decided;
  try {
    decided = await engine.commitCompletionPair({
      // The scan's decision is linked to the delivery row the accept command queues.
      first: completion(acceptance, owner, execution, snapshotDigest, acceptanceScanEventId(acceptance), SHIFT_SCAN_EVENT, { scanOutbox: 1 }),
      second: completion(acceptance, owner, execution, snapshotDigest, labelEventId, SHIFT_LABEL_PREPARE_EVENT, { jobId: acceptance.jobId }),
      ownerStatements: [acceptStatement(acceptance, allowed, [labelEventId]), ...(pin ? [productLabelPinStatement(pinKey, pin)] : [])],
      reads,
    });
  } catch (error) {
    const refusal = refusalOf(error);
    if (refusal === "busy") return { kind: "busy" };
    if (refusal !== "duplicate") throw error;
    await recordScanWithGrants(db, duplicateScan(acceptance, labelEventId), null, generation, options);
    return { kind: "duplicate" };
  }
  const denial = [decided.first, decided.second].find((d) => !d.allow);
  if (denial) throw new OfflineGrantDeniedError(denial.reason ?? "denied");
  // The batch's own counts say whether it stored this acceptance (and the
  // pin with it); only when it did not is the stored command read back.
  const [commands, pins] = decided.ownerChanges;
  if (commands !== 1) return confirmStored(db, acceptance);
  return { kind: "accepted", jobId: acceptance.jobId, ...(pin && pins === 1 ? { pinned: pin } : {}) };
}
