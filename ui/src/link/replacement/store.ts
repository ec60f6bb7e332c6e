// The drain row of a station being replaced: the intent it drains, the
// reports it told the server and their answers, and the tombstone that ends
// it. Every write holds a commit lease of the credential that owns the row
// and is a compare-and-set on the values it was computed from, then read
// back: a write of an older poll or an older credential changes nothing and
// is reported as such.
import type { StationApiClient } from "../api";
import { acquireCommitLease, generationOwnership, isGenerationActive, type CredentialGeneration } from "../credentialGeneration";
import type { StationDb } from "../../store/station-db";
import { isTargetWaiting, readReplacementTarget } from "./boundary";
import { readReplacementEvidenceRecovery } from "./evidenceRecovery";
import { measureReplacementWork, measurementText, sha256Hex } from "./measure";
import {
  parseClosureAnswer,
  parseReadinessResponse,
  parseReplacementIntent,
  parseReplacementTombstone,
  type ActiveTask,
  type ClosureRequest,
  type ReadinessReport,
  type ReadinessResponse,
  type ReplacementIntent,
  type ReplacementTombstone,
} from "./wire";

export const REPLACEMENT_TEXT = {
  intentRequired: "replacement intent required",
  staleCredential: "replacement stale credential",
  staleIntent: "REPLACEMENT_STALE_INTENT",
  pendingOrStale: "REPLACEMENT_PENDING_OR_STALE_INTENT",
  ownerMismatch: "replacement credential owner mismatch",
  intentChanged: "replacement intent changed",
  intentMissing: "replacement intent missing",
  responseMismatch: "replacement response identity mismatch",
  closureCredential: "replacement closure credential mismatch",
  closureIntent: "replacement closure intent mismatch",
  closureChanged: "replacement closure changed",
  closureResponse: "replacement closure response mismatch",
  closureNotPersisted: "replacement closure acknowledgement not persisted",
  pendingReport: "REPLACEMENT_PENDING_REPORT",
  pendingClosureAck: "REPLACEMENT_PENDING_CLOSURE_ACK",
} as const;

export const READINESS_PATH = "/station/device-replacement-readiness";
export const INTENT_PATH = "/station/device-replacement-intent/v1";
export const ACKNOWLEDGE_PATH = "/station/device-replacement-intent/v1/acknowledge";

export type ReplacementExec = Pick<StationDb, "run" | "all">;

export interface ReplacementContext {
  exec: ReplacementExec;
  client: StationApiClient;
  generation: CredentialGeneration;
}

export interface ExpectedDevice {
  tenantId: string;
  deviceId: string;
}

export interface DrainRow {
  intentId: string;
  state: "draining" | "cancelled" | "closed";
  closureJson: string | null;
  closureAcknowledgedAt: string | null;
  grantInstallFloor: number;
  intentJson: string;
  resumeTasks: ActiveTask[];
  tenantId: string;
  deviceId: string;
  credentialEpoch: number;
  credentialOwnership: string;
  reportSequence: number;
  storageRevision: number;
  requestId: string | null;
  bodyJson: string | null;
  acknowledgedAt: string | null;
  responseJson: string | null;
}

interface RawRow {
  intent_id: string;
  state: DrainRow["state"];
  closure_json: string | null;
  closure_acknowledged_at: string | null;
  grant_install_floor: number;
  intent_json: string;
  resume_tasks_json: string;
  tenant_id: string;
  device_id: string;
  credential_epoch: number;
  credential_ownership: string;
  report_sequence: number;
  storage_revision: number;
  request_id: string | null;
  body_json: string | null;
  acknowledged_at: string | null;
  response_json: string | null;
}

/** The guard refusals of the database, under their own texts whatever the SQL layer wraps around them. */
const GUARD_TEXTS = [REPLACEMENT_TEXT.pendingReport, REPLACEMENT_TEXT.pendingClosureAck, "REPLACEMENT_DRAIN", "OFFLINE_GRANT_STALE_INSTALL"];

export class ReplacementGuardError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "ReplacementGuardError";
  }
}

async function guarded<T>(write: () => Promise<T>): Promise<T> {
  try {
    return await write();
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    const code = GUARD_TEXTS.find((t) => message.includes(t));
    throw code ? new ReplacementGuardError(code) : err;
  }
}

function resumeList(json: string): ActiveTask[] {
  try {
    const v = JSON.parse(json) as unknown;
    if (!Array.isArray(v)) return [];
    return v.filter(
      (t): t is ActiveTask =>
        typeof t === "object" && t !== null && typeof (t as ActiveTask).taskId === "string" && ((t as ActiveTask).kind === "shift" || (t as ActiveTask).kind === "inventory"),
    );
  } catch {
    return [];
  }
}

export async function readReplacementDrain(exec: Pick<StationDb, "all">): Promise<DrainRow | null> {
  const rows = await exec.all<RawRow>(
    `SELECT intent_id, state, closure_json, closure_acknowledged_at, grant_install_floor, intent_json, resume_tasks_json, tenant_id, device_id,
       credential_epoch, credential_ownership, report_sequence, storage_revision, request_id, body_json, acknowledged_at, response_json
     FROM device_replacement_drain WHERE id = 1`,
  );
  const r = rows[0];
  if (!r) return null;
  return {
    intentId: r.intent_id,
    state: r.state,
    closureJson: r.closure_json,
    closureAcknowledgedAt: r.closure_acknowledged_at,
    grantInstallFloor: Number(r.grant_install_floor),
    intentJson: r.intent_json,
    resumeTasks: resumeList(r.resume_tasks_json),
    tenantId: r.tenant_id,
    deviceId: r.device_id,
    credentialEpoch: Number(r.credential_epoch),
    credentialOwnership: r.credential_ownership,
    reportSequence: Number(r.report_sequence),
    storageRevision: Number(r.storage_revision),
    requestId: r.request_id,
    bodyJson: r.body_json,
    acknowledgedAt: r.acknowledged_at,
    responseJson: r.response_json,
  };
}

/** A cancelled row whose closure the server acknowledged: the station is no longer being replaced. */
export const isSettled = (row: DrainRow | null): boolean => row === null || (row.state === "cancelled" && row.closureAcknowledgedAt !== null);

/** An evidence recovery record, or a boundary still ahead: no task may start or resume on this device. */
async function replacementHoldsEveryTask(exec: Pick<StationDb, "all">): Promise<boolean> {
  if ((await readReplacementEvidenceRecovery(exec)) !== null) return true;
  return isTargetWaiting(await readReplacementTarget(exec));
}

export async function isReplacementInProgress(exec: Pick<StationDb, "all">): Promise<boolean> {
  if (await replacementHoldsEveryTask(exec)) return true;
  return !isSettled(await readReplacementDrain(exec));
}

export async function mayResumeTaskDuringReplacement(exec: Pick<StationDb, "all">, taskId: string, kind: ActiveTask["kind"]): Promise<boolean> {
  if (await replacementHoldsEveryTask(exec)) return false;
  const row = await readReplacementDrain(exec);
  if (isSettled(row)) return true;
  return row!.resumeTasks.some((t) => t.taskId === taskId && t.kind === kind);
}

async function ownership(generation: CredentialGeneration): Promise<string> {
  const digest = isGenerationActive(generation) ? await generationOwnership(generation) : undefined;
  if (!digest || !isGenerationActive(generation)) throw new Error(REPLACEMENT_TEXT.staleCredential);
  return digest;
}

async function underLease<T>(generation: CredentialGeneration, write: () => Promise<T>): Promise<T> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(REPLACEMENT_TEXT.staleCredential);
  try {
    return await guarded(write);
  } finally {
    lease.release();
  }
}

function storedIntent(row: DrainRow): ReplacementIntent {
  try {
    return parseReplacementIntent(JSON.parse(row.intentJson));
  } catch {
    throw new Error(REPLACEMENT_TEXT.intentMissing);
  }
}

function storedClosure(row: DrainRow): ClosureRequest | null {
  if (row.closureJson === null) return null;
  const v = JSON.parse(row.closureJson) as { requestId: string; tombstone: unknown };
  return { requestId: v.requestId, tombstone: parseReplacementTombstone(v.tombstone) };
}

/** The tasks a drain lets the operator finish: active shifts with local work, the active inventory, and the current task. */
async function resumableTasks(exec: Pick<StationDb, "all">, current: ActiveTask | null): Promise<ActiveTask[]> {
  const shifts = await exec.all<{ id: string }>(
    `SELECT id FROM shift_mirror s WHERE s.status = 'active' AND (
       EXISTS (SELECT 1 FROM scan_events_mirror e WHERE e.shift_id = s.id)
       OR EXISTS (SELECT 1 FROM boxes_mirror b WHERE b.shift_id = s.id)
       OR EXISTS (SELECT 1 FROM offline_grant_task_admissions a WHERE a.task_kind = 'shift' AND a.task_id = s.id))
     ORDER BY id`,
  );
  const inventory = await exec.all<{ id: string | null }>(
    "SELECT json_extract(value, '$.inventoryId') AS id FROM station_meta WHERE key = 'active_inventory_floor_task_v1' AND json_valid(value)",
  );
  const tasks: ActiveTask[] = shifts.map((s) => ({ taskId: s.id, kind: "shift" }));
  const inventoryId = inventory[0]?.id;
  if (typeof inventoryId === "string" && inventoryId !== "") tasks.push({ taskId: inventoryId, kind: "inventory" });
  if (current && !tasks.some((t) => t.taskId === current.taskId && t.kind === current.kind)) tasks.push({ taskId: current.taskId, kind: current.kind });
  return tasks;
}

/** Whether a stored row takes `intent`: another id, requested later, and past a stored closure's preparation and time. */
function takesIntent(row: DrainRow, intent: ReplacementIntent): boolean {
  if (row.intentId === intent.intentId) return false;
  const stored = storedIntent(row);
  if (Date.parse(intent.requestedAt) <= Date.parse(stored.requestedAt)) return false;
  const closure = storedClosure(row);
  if (closure) {
    if (closure.tombstone.preparationId === intent.preparationId) return false;
    if (Date.parse(intent.requestedAt) <= Date.parse(closure.tombstone.closedAt)) return false;
  }
  return true;
}

export interface DrainBegun {
  /** The row now drains an intent it did not drain before (none existed, or it named another). */
  began: boolean;
  row: DrainRow;
}

export async function beginReplacementDrain(
  ctx: ReplacementContext,
  intent: ReplacementIntent | null | undefined,
  device: ExpectedDevice,
  currentTask: ActiveTask | null,
): Promise<DrainBegun> {
  if (!intent) throw new Error(REPLACEMENT_TEXT.intentRequired);
  const digest = await ownership(ctx.generation);
  const before = await readReplacementDrain(ctx.exec);
  if (before && before.intentId === intent.intentId && before.state !== "draining") throw new Error(REPLACEMENT_TEXT.staleIntent);
  const intentJson = JSON.stringify(intent);
  if (!before) {
    const resume = JSON.stringify(await resumableTasks(ctx.exec, currentTask));
    await underLease(ctx.generation, () =>
      ctx.exec.run(
        `INSERT INTO device_replacement_drain (id, intent_id, state, intent_json, resume_tasks_json, tenant_id, device_id, credential_epoch, credential_ownership)
         VALUES (1, ?, 'draining', ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING`,
        [intent.intentId, intentJson, resume, device.tenantId, device.deviceId, intent.credentialEpoch, digest],
      ),
    );
  } else if (takesIntent(before, intent)) {
    const replaceResume = before.state === "cancelled" && before.closureAcknowledgedAt !== null;
    const resume = replaceResume ? JSON.stringify(await resumableTasks(ctx.exec, currentTask)) : null;
    await underLease(ctx.generation, () =>
      ctx.exec.run(
        `UPDATE device_replacement_drain SET intent_id = ?, state = 'draining', intent_json = ?, tenant_id = ?, device_id = ?,
           credential_epoch = ?, credential_ownership = ?, closure_json = NULL, closure_acknowledged_at = NULL,
           request_id = NULL, body_json = NULL, acknowledged_at = NULL, response_json = NULL,
           report_sequence = -1, storage_revision = storage_revision + 1, resume_tasks_json = COALESCE(?, resume_tasks_json)
         WHERE id = 1 AND intent_id = ? AND state = ? AND storage_revision = ? AND closure_json IS ?`,
        [
          intent.intentId,
          intentJson,
          device.tenantId,
          device.deviceId,
          intent.credentialEpoch,
          digest,
          resume,
          before.intentId,
          before.state,
          before.storageRevision,
          before.closureJson,
        ],
      ),
    );
  }
  const after = await readReplacementDrain(ctx.exec);
  if (!after || after.state !== "draining") throw new Error(REPLACEMENT_TEXT.staleIntent);
  if (after.intentId !== intent.intentId) throw new Error(REPLACEMENT_TEXT.pendingOrStale);
  if (after.credentialOwnership !== digest) throw new Error(REPLACEMENT_TEXT.ownerMismatch);
  return { began: before === null || before.intentId !== after.intentId, row: after };
}

export interface PreparedReport {
  report: ReadinessReport;
  /** The stored text of the report, sent as it is so that a repeat is the same request. */
  bodyJson: string;
}

export async function prepareReadinessReport(ctx: Omit<ReplacementContext, "client">, clientBuild: string): Promise<PreparedReport | null> {
  const row = await readReplacementDrain(ctx.exec);
  if (!row || row.state !== "draining") return null;
  const digest = await ownership(ctx.generation);
  if (row.credentialOwnership !== digest) throw new Error(REPLACEMENT_TEXT.ownerMismatch);
  if (row.bodyJson !== null && row.acknowledgedAt === null) return { report: JSON.parse(row.bodyJson) as ReadinessReport, bodyJson: row.bodyJson };
  const intent = storedIntent(row);
  const m = await measureReplacementWork(ctx.exec);
  const report: ReadinessReport = {
    requestId: crypto.randomUUID(),
    intentId: intent.intentId,
    credentialEpoch: intent.credentialEpoch,
    reportSequence: row.reportSequence + 1,
    clientBuild,
    storageRevision: row.storageRevision + 1,
    pending: m.pending,
    conflicts: m.conflicts,
    unknownPrints: m.unknownPrints,
    activeTasks: m.activeTasks,
    installedGrants: m.installedGrants,
    journal: { digest: await sha256Hex(measurementText(m, true)), highestSequence: m.highestSequence },
  };
  const bodyJson = JSON.stringify(report);
  await underLease(ctx.generation, () =>
    ctx.exec.run(
      `UPDATE device_replacement_drain SET request_id = ?, body_json = ?, report_sequence = ?, storage_revision = ?,
         acknowledged_at = NULL, response_json = NULL
       WHERE id = 1 AND state = 'draining' AND intent_id = ? AND credential_ownership = ? AND report_sequence = ?
         AND (body_json IS NULL OR acknowledged_at IS NOT NULL)`,
      [report.requestId, bodyJson, report.reportSequence, report.storageRevision, row.intentId, digest, row.reportSequence],
    ),
  );
  const after = await readReplacementDrain(ctx.exec);
  if (!after || after.bodyJson === null || after.intentId !== row.intentId || after.credentialOwnership !== digest) {
    throw new Error(REPLACEMENT_TEXT.intentChanged);
  }
  return { report: JSON.parse(after.bodyJson) as ReadinessReport, bodyJson: after.bodyJson };
}

export interface SentReport {
  report: ReadinessReport;
  response: ReadinessResponse;
}

export async function sendReadinessReport(ctx: ReplacementContext, clientBuild: string): Promise<SentReport | null> {
  const prepared = await prepareReadinessReport(ctx, clientBuild);
  if (!prepared) return null;
  const digest = await ownership(ctx.generation);
  const answer = await ctx.client.post<unknown>(READINESS_PATH, JSON.parse(prepared.bodyJson));
  const response = parseReadinessResponse(answer);
  if (response.requestId !== prepared.report.requestId || response.intentId !== prepared.report.intentId) {
    throw new Error(REPLACEMENT_TEXT.responseMismatch);
  }
  await underLease(ctx.generation, () =>
    ctx.exec.run(
      `UPDATE device_replacement_drain SET acknowledged_at = ?, response_json = ?
       WHERE id = 1 AND request_id = ? AND intent_id = ? AND credential_ownership = ? AND body_json = ? AND acknowledged_at IS NULL`,
      [response.receivedAt, JSON.stringify(response), prepared.report.requestId, prepared.report.intentId, digest, prepared.bodyJson],
    ),
  );
  return { report: prepared.report, response };
}

// The floor above every grant request the station has made so far: an
// answer to any of them arrives too late to be installed.
const RAISED_FLOOR = `1 + MAX(
  grant_install_floor,
  COALESCE((SELECT MAX(request_sequence) FROM offline_grant_install_commands), 0),
  COALESCE((SELECT MAX(request_sequence) FROM offline_grant_configuration_commands), 0),
  COALESCE((SELECT MAX(request_sequence) FROM offline_grant_keyset_commands), 0)
)`;

export async function recordReplacementClosure(ctx: Omit<ReplacementContext, "client">, tombstone: ReplacementTombstone): Promise<DrainRow> {
  const digest = await ownership(ctx.generation);
  const row = await readReplacementDrain(ctx.exec);
  if (!row || row.credentialOwnership !== digest) throw new Error(REPLACEMENT_TEXT.closureCredential);
  const intent = storedIntent(row);
  const matches =
    tombstone.intentId === intent.intentId &&
    tombstone.preparationId === intent.preparationId &&
    tombstone.credentialEpoch === intent.credentialEpoch &&
    tombstone.preparationRevision > intent.preparationRevision &&
    Date.parse(tombstone.closedAt) >= Date.parse(intent.requestedAt);
  if (!matches) throw new Error(REPLACEMENT_TEXT.closureIntent);
  const tombstoneJson = JSON.stringify(tombstone);
  const stored = storedClosure(row);
  if (stored) {
    if (JSON.stringify(stored.tombstone) !== tombstoneJson) throw new Error(REPLACEMENT_TEXT.closureChanged);
    return row;
  }
  const closure = JSON.stringify({ requestId: crypto.randomUUID(), tombstone });
  await underLease(ctx.generation, () =>
    ctx.exec.run(
      `UPDATE device_replacement_drain SET state = ?, closure_json = ?, closure_acknowledged_at = NULL, grant_install_floor = ${RAISED_FLOOR}
       WHERE id = 1 AND state = 'draining' AND intent_id = ? AND credential_ownership = ? AND closure_json IS NULL`,
      [tombstone.state, closure, row.intentId, digest],
    ),
  );
  const after = await readReplacementDrain(ctx.exec);
  const recorded = after ? storedClosure(after) : null;
  if (!after || after.intentId !== row.intentId || !recorded || JSON.stringify(recorded.tombstone) !== tombstoneJson) {
    throw new Error(REPLACEMENT_TEXT.closureIntent);
  }
  return after;
}

/** Sends the stored closure until the server acknowledges it; answers whether the row is now cancelled and settled. */
export async function acknowledgeReplacementClosure(ctx: ReplacementContext): Promise<boolean> {
  const row = await readReplacementDrain(ctx.exec);
  if (!row || row.closureJson === null || row.closureAcknowledgedAt !== null) return false;
  const digest = await ownership(ctx.generation);
  if (row.credentialOwnership !== digest) throw new Error(REPLACEMENT_TEXT.closureCredential);
  const request = storedClosure(row)!;
  const answer = parseClosureAnswer(await ctx.client.post<unknown>(ACKNOWLEDGE_PATH, JSON.parse(row.closureJson)));
  if (answer.requestId !== request.requestId || JSON.stringify(answer.tombstone) !== JSON.stringify(request.tombstone)) {
    throw new Error(REPLACEMENT_TEXT.closureResponse);
  }
  await underLease(ctx.generation, () =>
    ctx.exec.run(
      `UPDATE device_replacement_drain SET closure_acknowledged_at = ?, grant_install_floor = ${RAISED_FLOOR}
       WHERE id = 1 AND closure_json = ? AND closure_acknowledged_at IS NULL AND credential_ownership = ?`,
      [answer.acknowledgedAt, row.closureJson, digest],
    ),
  );
  const after = await readReplacementDrain(ctx.exec);
  if (!after || after.closureJson !== row.closureJson || after.closureAcknowledgedAt === null) throw new Error(REPLACEMENT_TEXT.closureNotPersisted);
  return after.state === "cancelled";
}
