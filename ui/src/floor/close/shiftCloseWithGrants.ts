// The shift close of a station that holds a credential generation. Without
// installed offline grants it is the plain close; with them the close is one
// grant-guarded batch: the event command records the decision, and the
// closure record, the box clean-up and the closed status follow only when
// that decision allows, so a refused close leaves the shift as it was.
import { acquireCommitLease, type CredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantEngine, type EngineOptions } from "../../link/grants/engine";
import { readShiftExecutionScope, tolerateStaleExecutionScope } from "../../link/grants/executionScope";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import type { GrantOwner } from "../../link/grants/schemas";
import { isOperatorActive } from "../../store/roster";
import type { AtomicStatementInput, StationDb } from "../../store/station-db";
import {
  CLOSURE_INSERT_SELECT,
  closureValues,
  EMPTY_OPEN_BOXES_DELETE,
  existingRecord,
  checkProductLabelClose,
  prepareClosure,
  readShiftForClose,
  refuse,
  settle,
  settleRace,
  SHIFT_NOT_AVAILABLE_OFFLINE,
  writePlainClose,
  type CloseClock,
  type PlainCloseRequest,
  type ShiftClosure,
} from "./shiftClose";

export const GRANT_CLOSE_TEXT = {
  staleCredential: "offline grant stale credential",
  operatorUnauthorized: "offline grant operator unauthorized",
} as const;

export const SHIFT_CLOSE_EVENT_TYPE = "shift.close.v1";
export const SHIFT_CAPABILITY = "shift.start.v1";

export interface GrantCloseOptions extends CloseClock {
  /** The grant engine's clock and fences; the station's own by default. */
  readonly engine?: EngineOptions;
}

interface InstallState {
  readonly owner: GrantOwner;
  readonly mode: string;
}

async function readInstallState(db: Pick<StationDb, "all">): Promise<InstallState | null> {
  const rows = await db.all<Record<string, unknown>>(
    "SELECT tenant_id, device_id, owner_kind, credential_epoch, mode FROM offline_grant_install_state WHERE id = 1",
  );
  const row = rows[0];
  if (!row) return null;
  return {
    owner: {
      tenantId: String(row.tenant_id),
      deviceId: String(row.device_id),
      kind: row.owner_kind as GrantOwner["kind"],
      credentialEpoch: Number(row.credential_epoch),
    },
    mode: String(row.mode),
  };
}

// Each owner statement of the batch runs only under an allowing decision of
// this close's event, which the event command at the head of the batch has
// just recorded.
const ALLOWED = "EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ? AND json_extract(d.decision_json, '$.allow') = 1)";

export function grantCloseOwnerStatements(closure: ShiftClosure, request: Pick<PlainCloseRequest, "deviceId" | "operatorId">): AtomicStatementInput[] {
  return [
    { sql: `${EMPTY_OPEN_BOXES_DELETE} AND ${ALLOWED}`, values: [closure.shiftId, closure.eventId] },
    { sql: `${CLOSURE_INSERT_SELECT} WHERE ${ALLOWED}`, values: [...closureValues(closure, request), closure.eventId] },
    { sql: `UPDATE shift_mirror SET status = 'closed' WHERE id = ? AND ${ALLOWED}`, values: [closure.shiftId, closure.eventId] },
  ];
}

function newestShiftGrantDigest(tasks: Awaited<ReturnType<OfflineGrantEngine["grants"]>>["tasks"], shiftId: string): string {
  return tasks.find((t) => t.grant.taskKind === "shift" && t.grant.taskId === shiftId)?.grant.snapshotDigest ?? "missing";
}

export async function closeShiftWithGrants(
  db: StationDb,
  request: PlainCloseRequest,
  generation: CredentialGeneration,
  options: GrantCloseOptions = {},
): Promise<ShiftClosure> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(GRANT_CLOSE_TEXT.staleCredential);
  try {
    const install = await readInstallState(db);
    if (!install) return await writePlainClose(db, request, options);
    if (!request.operatorId || !(await isOperatorActive(db, request.operatorId))) throw new Error(GRANT_CLOSE_TEXT.operatorUnauthorized);

    const earlier = await existingRecord(db, request.shiftId);
    if (earlier) return await settle(db, earlier);
    const shift = await readShiftForClose(db, request.shiftId);
    if (!shift || shift.status === "closed") return refuse("SHIFT_NOT_AVAILABLE", SHIFT_NOT_AVAILABLE_OFFLINE);
    await checkProductLabelClose(db, shift.id, request.credentialOwnership);
    const closure = await prepareClosure(db, shift, request.reasonCode, options);

    const mode = install.mode === "strict" ? "strict" : "observe";
    const execution = await tolerateStaleExecutionScope(mode, () => readShiftExecutionScope(db, shift.id));
    if (!execution) return await writePlainClose(db, request, options);

    const engine = new OfflineGrantEngine(db, options.engine);
    const snapshotDigest = newestShiftGrantDigest((await engine.grants()).tasks, shift.id);
    let answer;
    try {
      answer = await engine.commitCompletion({
        operatorId: request.operatorId,
        intent: {
          owner: install.owner,
          capability: SHIFT_CAPABILITY,
          taskId: shift.id,
          snapshotDigest,
          eventId: closure.eventId,
          eventType: SHIFT_CLOSE_EVENT_TYPE,
        },
        execution,
        event: closure,
        facts: {},
        result: closure,
        ownerStatements: grantCloseOwnerStatements(closure, request),
      });
    } catch (error) {
      return await settleRace(db, shift.id, error);
    }
    if (!answer.decision.allow) throw new OfflineGrantDeniedError(answer.decision.reason ?? "denied");
    return closure;
  } finally {
    lease.release();
  }
}
