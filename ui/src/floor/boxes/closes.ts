// Opening and closing boxes and pallets in the local tables. A close takes
// its serial from the local pool, so it works offline; the stamp is one
// conditional update, so of two closes of one container only one wins.
import { buildSscc, DomainError } from "../../devices/codes";
import { acquireCommitLease, type CredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import type { OfflineGrantEngine } from "../../link/grants/engine";
import type { ExecutionScope } from "../../link/grants/executionScope";
import type { GrantOwner } from "../../link/grants/schemas";
import { isOperatorActive } from "../../store/roster/rosterStore";
import type { AtomicStatementInput, StationDb } from "../../store/station-db";
import {
  grantEngine,
  grantModeOf,
  grantOwnerOf,
  readGrantExecution,
  readInstallState,
  shiftSnapshotDigest,
  SHIFT_BOX_CLOSE_EVENT,
  SHIFT_PALLET_CLOSE_EVENT,
  SHIFT_START_CAPABILITY,
  wrapEventCommand,
  type GrantPathOptions,
} from "../journal/grantPath";
import { errorText } from "../journal/records";
import { offlineGrantsInstalled } from "../journal/scanWrite";
import { BOX_EXTENSION_DIGIT, PALLET_EXTENSION_DIGIT, peekNextSsccSerial, takeNextSsccSerial } from "../../store/sscc/pool";
import { readOpenBox, readOpenPallet } from "./reads";
import type { BoxCloseResult, BoxClosed, CloseRefusal, PalletClosed, PalletCloseResult } from "./records";

export type BoxesDb = Pick<StationDb, "run" | "all" | "atomic">;

export interface CloseContext {
  db: BoxesDb;
  issuerPrefix: string;
  /** Boxes per pallet, or null when the shift has no pallets. */
  palletBoxCapacity: number | null;
  terminalId: string | null;
  now?(): Date;
  newId?(): string;
}

const nowOf = (context: CloseContext) => (context.now ?? (() => new Date()))();
const newIdOf = (context: CloseContext) => (context.newId ?? (() => crypto.randomUUID()))();

/** Inserts a new open box of the shift. */
export async function openBox(db: Pick<StationDb, "run">, shiftId: string, boxId: string, at: string, terminalId: string | null): Promise<void> {
  await db.run(
    `INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, opened_at, print_state) VALUES (?, ?, ?, ?, 'pending')`,
    [boxId, shiftId, terminalId, at],
  );
}

async function refuseUnderGrants(db: BoxesDb): Promise<void> {
  if (await offlineGrantsInstalled(db)) throw new OfflineGrantDeniedError("grant_aware_owner_required");
}

type SsccStep = { sscc: string } | CloseRefusal;

// The serial taken stays used whatever happens next: a serial is never
// handed out twice, even when the box turns out to be closed already.
async function nextSscc(context: CloseContext, extensionDigit: number): Promise<SsccStep> {
  const serial = await takeNextSsccSerial(context.db, context.issuerPrefix, extensionDigit);
  if (serial === null) return { kind: "no-serials" };
  try {
    return { sscc: buildSscc(extensionDigit, context.issuerPrefix, serial) };
  } catch (error) {
    if (error instanceof DomainError && error.code === "SSCC_RANGE") return { kind: "invalid-serial" };
    throw error;
  }
}

// The terminal's open pallet, or a new one. The unique index on open
// pallets makes a second insert for the same terminal do nothing, and the
// pallet read afterwards is the one that exists.
async function palletForClose(context: CloseContext, shiftId: string, openedAt: string): Promise<{ palletId: string; boxCount: number }> {
  const open = await readOpenPallet(context.db, shiftId, context.terminalId);
  if (open) return open;
  await context.db.run(
    `INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, opened_at) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING`,
    [newIdOf(context), shiftId, context.terminalId, openedAt],
  );
  const created = await readOpenPallet(context.db, shiftId, context.terminalId);
  if (!created) throw new Error("the open pallet could not be created");
  return created;
}

// The closed container is sent to the server again with its close facts:
// `acked_at` goes back to null.
const STAMP_BOX = `UPDATE boxes_mirror
SET sscc = ?, closed_at = ?, closed_by = ?, pallet_id = ?, print_state = 'pending', print_error_code = NULL, acked_at = NULL
WHERE box_id = ? AND closed_at IS NULL
RETURNING box_id`;

const STAMP_PALLET = `UPDATE pallets_mirror
SET sscc = ?, closed_at = ?, closed_by = ?, print_state = 'pending', print_error_code = NULL, acked_at = NULL
WHERE pallet_id = ? AND closed_at IS NULL
RETURNING pallet_id`;

/** Closes the shift's open box; refused while offline grants are installed. */
export async function closeBoxWithoutGrants(context: CloseContext, shiftId: string, operatorId: string | null): Promise<BoxCloseResult> {
  await refuseUnderGrants(context.db);
  return closeBoxPlainly(context, shiftId, operatorId, closePalletWithoutGrants);
}

type PalletClose = (context: CloseContext, shiftId: string, operatorId: string | null) => Promise<PalletCloseResult>;

// The plain close itself. Also the close of a station observing under
// grants whose shift has no usable scope: nothing can be decided for it, and
// observation never stops the work.
async function closeBoxPlainly(context: CloseContext, shiftId: string, operatorId: string | null, closePallet: PalletClose): Promise<BoxCloseResult> {
  const { db } = context;
  const box = await readOpenBox(db, shiftId);
  if (!box || box.itemCount === 0) return { kind: "empty" };
  const step = await nextSscc(context, BOX_EXTENSION_DIGIT);
  if (!("sscc" in step)) return step;
  const closedAt = nowOf(context).toISOString();
  const pallet = context.palletBoxCapacity !== null ? await palletForClose(context, shiftId, closedAt) : null;
  const stamped = await db.all(STAMP_BOX, [step.sscc, closedAt, operatorId, pallet?.palletId ?? null, box.boxId]);
  if (stamped.length !== 1) return { kind: "already-closed" };
  let palletResult: PalletCloseResult | null = null;
  if (pallet && context.palletBoxCapacity !== null && pallet.boxCount + 1 >= context.palletBoxCapacity) {
    palletResult = await closePallet(context, shiftId, operatorId);
  }
  return { kind: "closed", boxId: box.boxId, sscc: step.sscc, itemCount: box.itemCount, closedAt, pallet: palletResult };
}

/** Closes the terminal's open pallet; refused while offline grants are installed. */
export async function closePalletWithoutGrants(context: CloseContext, shiftId: string, operatorId: string | null): Promise<PalletCloseResult> {
  await refuseUnderGrants(context.db);
  return plainPalletClose(context, shiftId, operatorId);
}

async function plainPalletClose(context: CloseContext, shiftId: string, operatorId: string | null): Promise<PalletCloseResult> {
  const { db } = context;
  const pallet = await readOpenPallet(db, shiftId, context.terminalId);
  if (!pallet || pallet.boxCount === 0) return { kind: "empty" };
  const step = await nextSscc(context, PALLET_EXTENSION_DIGIT);
  if (!("sscc" in step)) return step;
  const closedAt = nowOf(context).toISOString();
  const stamped = await db.all(STAMP_PALLET, [step.sscc, closedAt, operatorId, pallet.palletId]);
  if (stamped.length !== 1) return { kind: "already-closed" };
  return { kind: "closed", palletId: pallet.palletId, sscc: step.sscc, boxCount: pallet.boxCount, closedAt };
}

export const BOX_CLOSE_CONFLICT = "OFFLINE_GRANT_BOX_CLOSE_CONFLICT";
export const PALLET_CLOSE_CONFLICT = "OFFLINE_GRANT_PALLET_CLOSE_CONFLICT";

type GuardedSteps = {
  engine: OfflineGrantEngine;
  owner: GrantOwner;
  execution: ExecutionScope;
  snapshotDigest: string;
  operatorId: string;
};

// The shared start of a guarded close, under the caller's lease: without
// installed grants, or observed without a usable scope, the close is the
// plain one; otherwise the operator must be active.
async function guardedStart(
  context: CloseContext,
  shiftId: string,
  operatorId: string | null,
  options: GrantPathOptions,
): Promise<GuardedSteps | "plain" | "unguarded"> {
  const state = await readInstallState(context.db);
  if (!state) return "plain";
  const execution = await readGrantExecution(context.db, grantModeOf(state), shiftId);
  if (!execution) return "unguarded";
  if (operatorId === null || !(await isOperatorActive(context.db, operatorId))) throw new OfflineGrantDeniedError("operator_unauthorized");
  const engine = grantEngine(context.db, options);
  return { engine, owner: grantOwnerOf(state), execution, snapshotDigest: await shiftSnapshotDigest(engine, shiftId), operatorId };
}

function withLease<R>(generation: CredentialGeneration, work: () => Promise<R>): Promise<R> {
  const lease = acquireCommitLease(generation);
  if (!lease) return Promise.reject(new OfflineGrantDeniedError("stale_credential"));
  return work().finally(() => lease.release());
}

// The serial a guarded close offers its batch: read, not taken; the batch's
// trigger takes it only if the close is allowed and it is still offered.
async function offeredSscc(context: CloseContext, extensionDigit: number): Promise<{ sscc: string; poolRowId: number; serial: number } | CloseRefusal> {
  const offered = await peekNextSsccSerial(context.db, context.issuerPrefix, extensionDigit);
  if (offered === null) return { kind: "no-serials" };
  try {
    return { ...offered, sscc: buildSscc(extensionDigit, context.issuerPrefix, offered.serial) };
  } catch (error) {
    if (error instanceof DomainError && error.code === "SSCC_RANGE") return { kind: "invalid-serial" };
    throw error;
  }
}

async function commitGuardedClose(
  steps: GuardedSteps,
  shiftId: string,
  eventId: string,
  eventType: string,
  event: Record<string, unknown>,
  result: unknown,
  wrap: (statement: AtomicStatementInput) => AtomicStatementInput,
  conflict: string,
): Promise<boolean> {
  let allowed: boolean;
  let reason: string | null;
  try {
    const answer = await steps.engine.commitCompletion({
      operatorId: steps.operatorId,
      intent: { owner: steps.owner, capability: SHIFT_START_CAPABILITY, taskId: shiftId, snapshotDigest: steps.snapshotDigest, eventId, eventType, cost: {} },
      execution: steps.execution,
      event,
      facts: { containers: 1 },
      result,
      wrapCommand: wrap,
    });
    allowed = answer.decision.allow;
    reason = answer.decision.reason;
  } catch (error) {
    if (errorText(error).includes(conflict)) return false;
    throw error;
  }
  if (!allowed) throw new OfflineGrantDeniedError(reason ?? "denied");
  return true;
}

/**
 * The box close of a screen holding a credential generation. Under
 * installed grants the close is one command row: its trigger records the
 * decision and, when allowed, takes the offered serial, stamps the box and
 * opens the new pallet in the same transaction. The pallet closes after its
 * last box, the same way.
 */
export async function closeBoxWithGrants(
  context: CloseContext,
  shiftId: string,
  operatorId: string | null,
  generation: CredentialGeneration,
  options: GrantPathOptions = {},
): Promise<BoxCloseResult> {
  const closed = await withLease(generation, async (): Promise<BoxCloseResult | { box: BoxClosed; palletBoxesBefore: number | null }> => {
    const start = await guardedStart(context, shiftId, operatorId, options);
    if (start === "plain") return closeBoxWithoutGrants(context, shiftId, operatorId);
    if (start === "unguarded") return closeBoxPlainly(context, shiftId, operatorId, plainPalletClose);
    const box = await readOpenBox(context.db, shiftId);
    if (!box || box.itemCount === 0) return { kind: "empty" };
    const offered = await offeredSscc(context, BOX_EXTENSION_DIGIT);
    if (!("sscc" in offered)) return offered;
    const closedAt = nowOf(context).toISOString();
    const open = await readOpenPallet(context.db, shiftId, context.terminalId);
    const created = !open && context.palletBoxCapacity !== null ? { palletId: newIdOf(context), terminalId: context.terminalId } : null;
    const palletId = open?.palletId ?? created?.palletId ?? null;
    const eventId = crypto.randomUUID();
    const closedBox: BoxClosed = { kind: "closed", boxId: box.boxId, sscc: offered.sscc, itemCount: box.itemCount, closedAt, pallet: null };
    const committed = await commitGuardedClose(
      start,
      shiftId,
      eventId,
      SHIFT_BOX_CLOSE_EVENT,
      { eventId, shiftId, boxId: box.boxId, sscc: offered.sscc, itemCount: box.itemCount, closedAt, operatorId: start.operatorId, palletId, terminalId: context.terminalId },
      closedBox,
      wrapEventCommand("boxClose", eventId, {
        poolRowId: offered.poolRowId,
        serial: offered.serial,
        shiftId,
        boxId: box.boxId,
        sscc: offered.sscc,
        closedAt,
        operatorId: start.operatorId,
        palletId,
        pallet: created,
      }),
      BOX_CLOSE_CONFLICT,
    );
    if (!committed) return { kind: "already-closed" };
    return { box: closedBox, palletBoxesBefore: palletId === null ? null : (open?.boxCount ?? 0) };
  });
  if (!("box" in closed)) return closed;
  const { box, palletBoxesBefore } = closed;
  if (palletBoxesBefore !== null && context.palletBoxCapacity !== null && palletBoxesBefore + 1 >= context.palletBoxCapacity) {
    return { ...box, pallet: await closePalletWithGrants(context, shiftId, operatorId, generation, options) };
  }
  return box;
}

/** The pallet close of a screen holding a credential generation; under installed grants one command row, like the box close. */
export function closePalletWithGrants(
  context: CloseContext,
  shiftId: string,
  operatorId: string | null,
  generation: CredentialGeneration,
  options: GrantPathOptions = {},
): Promise<PalletCloseResult> {
  return withLease(generation, async () => {
    const start = await guardedStart(context, shiftId, operatorId, options);
    if (start === "plain") return closePalletWithoutGrants(context, shiftId, operatorId);
    if (start === "unguarded") return plainPalletClose(context, shiftId, operatorId);
    const pallet = await readOpenPallet(context.db, shiftId, context.terminalId);
    if (!pallet || pallet.boxCount === 0) return { kind: "empty" };
    const offered = await offeredSscc(context, PALLET_EXTENSION_DIGIT);
    if (!("sscc" in offered)) return offered;
    const closedAt = nowOf(context).toISOString();
    const eventId = crypto.randomUUID();
    const closedPallet: PalletClosed = { kind: "closed", palletId: pallet.palletId, sscc: offered.sscc, boxCount: pallet.boxCount, closedAt };
    const committed = await commitGuardedClose(
      start,
      shiftId,
      eventId,
      SHIFT_PALLET_CLOSE_EVENT,
      { eventId, shiftId, palletId: pallet.palletId, sscc: offered.sscc, boxCount: pallet.boxCount, closedAt, operatorId: start.operatorId, terminalId: context.terminalId },
      closedPallet,
      wrapEventCommand("palletClose", eventId, {
        poolRowId: offered.poolRowId,
        serial: offered.serial,
        palletId: pallet.palletId,
        sscc: offered.sscc,
        closedAt,
        operatorId: start.operatorId,
      }),
      PALLET_CLOSE_CONFLICT,
    );
    return committed ? closedPallet : { kind: "already-closed" };
  });
}
