// Opening and closing boxes and pallets in the local tables. A close takes
// its serial from the local pool, so it works offline; the stamp is one
// conditional update, so of two closes of one container only one wins.
import { buildSscc, DomainError } from "../../devices/codes";
import { acquireCommitLease, type CredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantDeniedError } from "../../link/offlineGrantDenied";
import { isOperatorActive } from "../../store/roster/rosterStore";
import type { StationDb } from "../../store/station-db";
import { offlineGrantsInstalled } from "../journal/scanWrite";
import { BOX_EXTENSION_DIGIT, PALLET_EXTENSION_DIGIT, takeNextSsccSerial } from "../sscc/pool";
import { readOpenBox, readOpenPallet } from "./reads";
import type { BoxCloseResult, CloseRefusal, PalletCloseResult } from "./records";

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
  const { db } = context;
  await refuseUnderGrants(db);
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
    palletResult = await closePalletWithoutGrants(context, shiftId, operatorId);
  }
  return { kind: "closed", boxId: box.boxId, sscc: step.sscc, itemCount: box.itemCount, closedAt, pallet: palletResult };
}

/** Closes the terminal's open pallet; refused while offline grants are installed. */
export async function closePalletWithoutGrants(context: CloseContext, shiftId: string, operatorId: string | null): Promise<PalletCloseResult> {
  const { db } = context;
  await refuseUnderGrants(db);
  const pallet = await readOpenPallet(db, shiftId, context.terminalId);
  if (!pallet || pallet.boxCount === 0) return { kind: "empty" };
  const step = await nextSscc(context, PALLET_EXTENSION_DIGIT);
  if (!("sscc" in step)) return step;
  const closedAt = nowOf(context).toISOString();
  const stamped = await db.all(STAMP_PALLET, [step.sscc, closedAt, operatorId, pallet.palletId]);
  if (stamped.length !== 1) return { kind: "already-closed" };
  return { kind: "closed", palletId: pallet.palletId, sscc: step.sscc, boxCount: pallet.boxCount, closedAt };
}

/**
 * The grant engine's part of a guarded close: it decides and commits the
 * close batch. Until the engine is part of the station a guarded close is
 * refused, never taken as a plain close.
 */
export type GrantContainerCommit = (kind: "box" | "pallet", context: CloseContext, shiftId: string, operatorId: string) => Promise<BoxCloseResult | PalletCloseResult>;

export const GRANT_CLOSE_COMMIT_UNAVAILABLE = "offline grant container close is not available";

const refuseGrantClose: GrantContainerCommit = async () => {
  throw new Error(GRANT_CLOSE_COMMIT_UNAVAILABLE);
};

async function guardedClose<R>(
  context: CloseContext,
  operatorId: string | null,
  generation: CredentialGeneration,
  plain: () => Promise<R>,
  guarded: (operatorId: string) => Promise<R>,
): Promise<R> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new OfflineGrantDeniedError("stale_credential");
  try {
    if (!(await offlineGrantsInstalled(context.db))) return await plain();
    if (operatorId === null || !(await isOperatorActive(context.db, operatorId))) throw new OfflineGrantDeniedError("operator_unauthorized");
    return await guarded(operatorId);
  } finally {
    lease.release();
  }
}

/** The box close of a screen holding a credential generation. */
export function closeBoxWithGrants(
  context: CloseContext,
  shiftId: string,
  operatorId: string | null,
  generation: CredentialGeneration,
  commit: GrantContainerCommit = refuseGrantClose,
): Promise<BoxCloseResult> {
  return guardedClose(
    context,
    operatorId,
    generation,
    () => closeBoxWithoutGrants(context, shiftId, operatorId),
    async (operator) => (await commit("box", context, shiftId, operator)) as BoxCloseResult,
  );
}

/** The pallet close of a screen holding a credential generation. */
export function closePalletWithGrants(
  context: CloseContext,
  shiftId: string,
  operatorId: string | null,
  generation: CredentialGeneration,
  commit: GrantContainerCommit = refuseGrantClose,
): Promise<PalletCloseResult> {
  return guardedClose(
    context,
    operatorId,
    generation,
    () => closePalletWithoutGrants(context, shiftId, operatorId),
    async (operator) => (await commit("pallet", context, shiftId, operator)) as PalletCloseResult,
  );
}
