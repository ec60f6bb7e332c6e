// The writes of one scan: the accepted code (once per station), the journal
// row and the delivery row, committed together by the native atomic
// executor. Either all three land or none does, so a crash or a failed
// statement can never leave an accepted code whose scan is not journalled
// or never reaches the server.
import { EXPECTED_CHANGES_MISSED, type AtomicStatementInput, type SqlValue, type StationDb } from "../../store/station-db";
import { acquireCommitLease, type CredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import { parseMarkingCode } from "../../devices/codes/marking-code";
import { grantCodeIdentity, type CompletionReads, type GrantCodeIdentity, type OfflineGrantEngine } from "../../link/grants/engine";
import { readShiftExecutionScope, tolerateStaleExecutionScope, type ExecutionScope } from "../../link/grants/executionScope";
import { startRead } from "../../link/grants/startedRead";
import type { GrantOwner } from "../../link/grants/schemas";
import { isOperatorActive } from "../../store/roster";
import {
  grantEngine,
  grantModeOf,
  grantOwnerOf,
  newestShiftSnapshotDigest,
  scopeGtin,
  SHIFT_SCAN_EVENT,
  SHIFT_START_CAPABILITY,
  wrapEventCommand,
  type GrantPathOptions,
} from "./grantPath";
import { errorText, type CodeRecord, type ScanEvent, type ScanWriteResult } from "./records";

export type JournalDb = Pick<StationDb, "run" | "all" | "atomic">;

const INSERT_CODE = `INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id)
VALUES (?, ?, ?, ?, ?, ?)`;

const INSERT_EVENT = `INSERT INTO scan_events_mirror (shift_id, terminal_id, raw, verdict, scanned_at, operator_id)
VALUES (?, ?, ?, ?, ?, ?)`;

// The same insert, taken only while no offline grants are installed: the
// check and the write commit together, so grants installed meanwhile can
// never let a plain write through.
const INSERT_EVENT_WITHOUT_GRANTS = `INSERT INTO scan_events_mirror (shift_id, terminal_id, raw, verdict, scanned_at, operator_id)
SELECT ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM offline_grant_install_state)`;

const INSERT_OUTBOX = `INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, box_id, operator_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`;

const DUPLICATE_CODE = /UNIQUE constraint failed: codes_mirror\.code_hash(\s|$)/i;

/** True for the refusal of a code that is already stored on this station. */
export function isDuplicateCodeError(message: string): boolean {
  return message.includes("VALIDATION_CODE_DUPLICATE") || DUPLICATE_CODE.test(message);
}

function batchFor(event: ScanEvent, code: CodeRecord | null, withoutGrants: boolean): AtomicStatementInput[] {
  const verdict = event.verdict;
  const eventValues: SqlValue[] = [event.shiftId, event.terminalId, event.raw, verdict, event.scannedAt, event.operatorId];
  const statements: AtomicStatementInput[] = [];
  if (code) {
    statements.push({
      sql: INSERT_CODE,
      values: [code.codeHash, code.shiftId, code.gtin14, code.serial, code.scannedAt, code.boxId],
    });
  }
  statements.push(
    withoutGrants ? { sql: INSERT_EVENT_WITHOUT_GRANTS, values: eventValues, expectedChanges: 1 } : { sql: INSERT_EVENT, values: eventValues },
  );
  statements.push({
    sql: INSERT_OUTBOX,
    values: [
      event.shiftId,
      event.terminalId,
      event.raw,
      verdict,
      event.scannedAt,
      code?.codeHash ?? null,
      code?.gtin14 ?? null,
      code?.serial ?? null,
      code?.boxId ?? null,
      event.operatorId,
    ],
  });
  return statements;
}

async function commitScan(db: JournalDb, event: ScanEvent, code: CodeRecord | null, withoutGrants: boolean): Promise<void> {
  try {
    await db.atomic(batchFor(event, code, withoutGrants));
  } catch (error) {
    if (withoutGrants && errorText(error) === EXPECTED_CHANGES_MISSED) {
      throw new OfflineGrantDeniedError("grant_aware_owner_required");
    }
    throw error;
  }
}

async function writeScan(db: JournalDb, event: ScanEvent, code: CodeRecord | null, withoutGrants: boolean): Promise<ScanWriteResult> {
  if (!code) {
    await commitScan(db, event, null, withoutGrants);
    return { storedCode: false, alreadyPresent: false };
  }
  try {
    await commitScan(db, event, code, withoutGrants);
    return { storedCode: true, alreadyPresent: false };
  } catch (error) {
    if (!isDuplicateCodeError(errorText(error))) throw error;
  }
  // The code is stored already (its key was missing from the screen's set):
  // the failed batch left nothing, and the scan is journalled as a duplicate
  // whose delivery row carries no code.
  event.verdict = "duplicate";
  await commitScan(db, event, null, withoutGrants);
  return { storedCode: false, alreadyPresent: true };
}

/**
 * The plain write of one scan. A code that is stored already turns the
 * event's verdict into `duplicate` (the event is changed in place) and
 * answers `alreadyPresent`.
 */
export function writeScanRecords(db: JournalDb, event: ScanEvent, code: CodeRecord | null): Promise<ScanWriteResult> {
  return writeScan(db, event, code, false);
}

/** True while the offline-grant installation row exists. */
export async function offlineGrantsInstalled(db: Pick<StationDb, "all">): Promise<boolean> {
  const rows = await db.all("SELECT 1 AS installed FROM offline_grant_install_state WHERE id = 1");
  return rows.length > 0;
}

/**
 * The plain write for a screen without a credential generation; refused
 * with `grant_aware_owner_required` while offline grants are installed.
 */
export function recordScanWithoutGrants(db: JournalDb, event: ScanEvent, code: CodeRecord | null): Promise<ScanWriteResult> {
  return writeScan(db, event, code, true);
}

/**
 * The write of a screen that holds a credential generation, under a commit
 * lease so that a credential being sealed waits for it. Without installed
 * grants it is the plain write (still refused should grants be installed
 * meanwhile); with them the operator must be active and the grant engine
 * decides: the scan goes as one command row whose trigger stores the code,
 * journals the scan and queues it only when the decision allows. A denial
 * leaves nothing but the decision and fails with its reason.
 */
export async function recordScanWithGrants(
  db: JournalDb,
  event: ScanEvent,
  code: CodeRecord | null,
  generation: CredentialGeneration,
  options: GrantPathOptions = {},
): Promise<ScanWriteResult> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new OfflineGrantDeniedError("stale_credential");
  try {
    // Under the lease and before anything is written, every read the scan
    // decides on goes out at once: none needs another's answer. Each is
    // awaited where its check comes, so the checks keep their order and a
    // failed read surfaces where it would one read after another.
    const engine = grantEngine(db, options);
    const reads = engine.startCompletionReads(event.eventId, { taskKind: "shift", taskId: event.shiftId });
    const operatorRead = event.operatorId === null ? null : startRead(isOperatorActive(db, event.operatorId));
    const scopeRead = startRead(readShiftExecutionScope(db, event.shiftId));

    const installState = await reads.installState;
    if (!installState) return await writeScan(db, event, code, true);
    if (event.operatorId === null || !(await operatorRead)) {
      throw new OfflineGrantDeniedError("operator_unauthorized");
    }
    const snapshotDigest = newestShiftSnapshotDigest((await reads.grants).tasks, event.shiftId);
    const mode = grantModeOf(installState);
    const execution = await tolerateStaleExecutionScope(mode, () => scopeRead);
    // Observation without a usable scope: nothing to decide against.
    if (!execution) return await writeScanRecords(db, event, code);
    if (code && event.verdict === "ok" && code.gtin14 !== scopeGtin(execution)) throw new OfflineGrantDeniedError("wrong_task");
    return await commitScanUnderGrants(engine, event, code, execution, grantOwnerOf(installState), snapshotDigest, event.operatorId, reads);
  } finally {
    lease.release();
  }
}

// The event record the decision is bound to: the scan as journalled and,
// for a code, its identity.
function scanEventRecord(event: ScanEvent, code: CodeRecord | null): Record<string, unknown> {
  return {
    eventId: event.eventId,
    shiftId: event.shiftId,
    terminalId: event.terminalId,
    raw: event.raw,
    verdict: event.verdict,
    scannedAt: event.scannedAt,
    operatorId: event.operatorId,
    code: code ? { codeHash: code.codeHash, boxId: code.boxId, ...codeIdentity(event.raw, code) } : null,
  };
}

function codeIdentity(raw: string, code: CodeRecord): GrantCodeIdentity {
  try {
    const parsed = parseMarkingCode(raw);
    if (parsed.gtin14 === code.gtin14 && parsed.serial === code.serial) return grantCodeIdentity(parsed);
  } catch {
    // The record alone names the code.
  }
  return grantCodeIdentity({ gtin14: code.gtin14, serial: code.serial, ais: {} });
}

async function commitScanUnderGrants(
  engine: OfflineGrantEngine,
  event: ScanEvent,
  code: CodeRecord | null,
  execution: ExecutionScope,
  owner: GrantOwner,
  snapshotDigest: string,
  operatorId: string,
  reads: CompletionReads,
): Promise<ScanWriteResult> {
  const answer = await engine.commitCompletion(
    {
      operatorId,
      intent: {
        owner,
        capability: SHIFT_START_CAPABILITY,
        taskId: event.shiftId,
        snapshotDigest,
        eventId: event.eventId,
        eventType: SHIFT_SCAN_EVENT,
        cost: {},
      },
      execution,
      event: scanEventRecord(event, code),
      facts: { units: code && event.verdict === "ok" ? 1 : 0 },
      result: { storedCode: false, alreadyPresent: false },
      wrapCommand: wrapEventCommand("scan", event.eventId, {
        event: {
          shiftId: event.shiftId,
          terminalId: event.terminalId,
          raw: event.raw,
          verdict: event.verdict,
          scannedAt: event.scannedAt,
          operatorId: event.operatorId,
        },
        code: code ? { codeHash: code.codeHash, shiftId: code.shiftId, gtin14: code.gtin14, serial: code.serial, scannedAt: code.scannedAt, boxId: code.boxId } : null,
      }),
    },
    reads,
  );
  if (!answer.decision.allow) throw new OfflineGrantDeniedError(answer.decision.reason ?? "denied");
  const result = scanResultOf(answer.result);
  // Journalled as a duplicate by the trigger, like the plain write does.
  if (result.alreadyPresent) event.verdict = "duplicate";
  return result;
}

function scanResultOf(value: unknown): ScanWriteResult {
  const result = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return { storedCode: result.storedCode === true, alreadyPresent: result.alreadyPresent === true };
}
