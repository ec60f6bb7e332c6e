// Shift closures waiting for the server in `shift_close_outbox`: how they
// are read and sent, and what the server's answer does to them. A closure
// decided under an offline grant travels as offline evidence, and what its
// answer changes is written through the evidence owner transaction.
import { shiftClosuresChanged } from "../../store/changeSignals";
import type { StationDb } from "../../store/station-db";
import type { StationApiClient } from "../api";
import type { CredentialGeneration } from "../credentialGeneration";
import {
  deliverPinnedEvidence,
  evidenceOwnerTransaction,
  isGenerationRecoveryOwner,
  readOriginalEvidenceGrants,
  type EvidenceDb,
} from "../evidence";
import { checkShiftClosureAnswer, type ShiftClosureAnswer } from "./answer";

export interface PendingShiftClosure {
  eventId: string;
  shiftId: string;
  deviceId: string;
  operatorId: string | null;
  plannedQtySnapshot: number | null;
  actualQty: number;
  closedBoxCount: number;
  reasonCode: string | null;
  closedAt: string;
}

export interface ShiftClosureRequest {
  eventId: string;
  shiftId: string;
  operatorId: string | null;
  plannedQtySnapshot: number | null;
  actualQty: number;
  closedBoxCount: number;
  reasonCode: string | null;
  closedAt: string;
}

export const DEFAULT_CLOSURE_CONFLICT_CODE = "multiple_devices";
export const SHIFT_CLOSURES_PATH = "/station/shift-closures";
export const SHIFT_CLOSURE_EVIDENCE_PATH = "/station/grants/v1/evidence/shift-closures";
/** The closure's event inside its evidence payload: the payload is the closure itself. */
export const SHIFT_CLOSURE_POINTER = "/#shift.close.v1";

export const shiftClosureEvidenceKey = (eventId: string): string => `shift-close:${eventId}`;

const READ_PENDING = `SELECT event_id, shift_id, device_id, operator_id, planned_qty_snapshot, actual_qty, closed_box_count, reason_code, closed_at
FROM shift_close_outbox WHERE state = 'pending' ORDER BY closed_at, event_id`;

const numberOrNull = (v: unknown): number | null => (v === null || v === undefined ? null : Number(v));
const textOrNull = (v: unknown): string | null => (v === null || v === undefined ? null : String(v));

export async function readPendingShiftClosures(db: Pick<StationDb, "all">): Promise<PendingShiftClosure[]> {
  const rows = await db.all<Record<string, unknown>>(READ_PENDING);
  return rows.map((r) => ({
    eventId: String(r.event_id),
    shiftId: String(r.shift_id),
    deviceId: String(r.device_id),
    operatorId: textOrNull(r.operator_id),
    plannedQtySnapshot: numberOrNull(r.planned_qty_snapshot),
    actualQty: Number(r.actual_qty),
    closedBoxCount: Number(r.closed_box_count),
    reasonCode: textOrNull(r.reason_code),
    closedAt: String(r.closed_at),
  }));
}

export function shiftClosureRequest(c: PendingShiftClosure): ShiftClosureRequest {
  return {
    eventId: c.eventId,
    shiftId: c.shiftId,
    operatorId: c.operatorId,
    plannedQtySnapshot: c.plannedQtySnapshot,
    actualQty: c.actualQty,
    closedBoxCount: c.closedBoxCount,
    reasonCode: c.reasonCode,
    closedAt: c.closedAt,
  };
}

/** The server took the closure: its shift is closed here too and the record goes. */
export async function completeShiftClosure(db: Pick<StationDb, "atomic">, eventId: string): Promise<void> {
  await db.atomic([
    { sql: "UPDATE shift_mirror SET status = 'closed' WHERE id = (SELECT shift_id FROM shift_close_outbox WHERE event_id = ?)", values: [eventId] },
    { sql: "DELETE FROM shift_close_outbox WHERE event_id = ?", values: [eventId] },
  ]);
}

/** The server refused the closure: it stays, marked, and is no longer sent. */
export async function markShiftClosureConflict(db: Pick<StationDb, "run">, eventId: string, code: string, checkedAt: string): Promise<void> {
  await db.run("UPDATE shift_close_outbox SET state = 'conflict', conflict_code = ?, last_checked_at = ? WHERE event_id = ?", [code, checkedAt, eventId]);
}

export interface ClosureDeliveryDeps {
  exec: EvidenceDb & Pick<StationDb, "atomic">;
  client: Pick<StationApiClient, "post">;
  generation: CredentialGeneration;
  /** False once the run is interrupted, stopped or sealed. */
  ok(): boolean;
  /** Runs a write under a commit lease; stops the run when none can be taken. */
  underLease<T>(write: () => Promise<T>): Promise<T>;
  /** ISO time of the conflict's check. */
  now(): string;
}

type ClosureWriter = Pick<StationDb, "run" | "atomic">;

async function applyClosureAnswer(db: ClosureWriter, closure: PendingShiftClosure, answer: ShiftClosureAnswer, checkedAt: string): Promise<void> {
  if (answer.outcome === "conflict") {
    await markShiftClosureConflict(db, closure.eventId, answer.conflictCode ?? DEFAULT_CLOSURE_CONFLICT_CODE, checkedAt);
  } else {
    await completeShiftClosure(db, closure.eventId);
  }
}

/** Sends each pending closure in `closed_at` order and applies the server's answer to it. */
export async function deliverShiftClosures(deps: ClosureDeliveryDeps): Promise<void> {
  const { exec, client, generation } = deps;
  for (const closure of await readPendingShiftClosures(exec)) {
    if (!deps.ok() || !(await isGenerationRecoveryOwner(exec, generation))) return;
    const request = shiftClosureRequest(closure);
    const grants = await readOriginalEvidenceGrants(exec, [{ eventId: closure.eventId, pointer: SHIFT_CLOSURE_POINTER }]);
    if (!deps.ok()) return;
    const answer = checkShiftClosureAnswer(
      grants.negotiated
        ? await deliverPinnedEvidence({
            exec,
            client,
            generation,
            key: shiftClosureEvidenceKey(closure.eventId),
            path: SHIFT_CLOSURE_EVIDENCE_PATH,
            batchId: closure.eventId,
            payload: { ...request },
            links: grants.links,
          })
        : await client.post(SHIFT_CLOSURES_PATH, request),
    );
    if (!deps.ok() || !(await isGenerationRecoveryOwner(exec, generation))) return;
    await deps.underLease(async () => {
      const writer: ClosureWriter = grants.negotiated ? await evidenceOwnerTransaction(exec, generation) : exec;
      await applyClosureAnswer(writer, closure, answer, deps.now());
    });
    shiftClosuresChanged.notify();
  }
}
