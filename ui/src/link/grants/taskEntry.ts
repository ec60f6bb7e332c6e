// The grant step of entering a shift or an inventory: refresh the grant
// configuration and the task's grants while connected (failures leave what
// is installed), then, once grants are installed, admit the task under
// them. A refusal is an OfflineGrantDeniedError; an admission in
// observation mode answers the notice to show.
import type { StationDb } from "../../store/station-db";
import { normalizeStationOrigin, type StationApiClient } from "../api";
import { isGenerationActive, type CredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock, type ClockSample } from "../grantClock";
import { offlineGrantNoticeText, type GrantNoticeKey } from "./denialTexts";
import { admitTaskWork, OfflineGrantEngine } from "./engine";
import { ensureShiftExecutionScope } from "../shiftBundle/download";
import { readInventoryExecutionScope, type ExecutionScope } from "./executionScope";
import { ensureTaskGrants, installOfflineGrantConfiguration, stationGrantFences, type GrantFences, type GrantTask } from "./install";
import { OfflineGrantDeniedError } from "./offlineGrantDenied";
import type { GrantOwner } from "./schemas";

export interface TaskGrantStepInput {
  db: StationDb;
  client: StationApiClient;
  generation: CredentialGeneration;
  tenantId: string;
  deviceId: string;
  serverUrl: string;
  task: GrantTask;
  /** The task's execution scope; `force` takes it afresh from the server. None when it cannot be had. */
  readExecutionScope: (force: boolean) => Promise<ExecutionScope | null>;
  /** False once the entry's lease went stale; the step then ends without a decision. */
  isCurrent: () => boolean;
  sampleClock?: () => Promise<ClockSample>;
  fences?: GrantFences;
}

/** `null`: the entry went stale or no grants are installed (nothing to decide). */
export type TaskGrantStepResult = { notice: GrantNoticeKey | null } | null;

const CAPABILITY = { shift: "shift.start.v1", inventory: "inventory.start.v1" } as const;
const EVENT_TYPE = { shift: "shift.scan.v1", inventory: "inventory.scan.v1" } as const;

export async function runTaskGrantStep(input: TaskGrantStepInput): Promise<TaskGrantStepResult> {
  const fences = input.fences ?? stationGrantFences(input.db);
  const sampleClock = input.sampleClock ?? (() => sampleGrantClock());
  const live = () => input.isCurrent() && isGenerationActive(input.generation);
  const ctx = {
    db: input.db,
    client: input.client,
    configuredOrigin: normalizeStationOrigin(input.serverUrl),
    generation: input.generation,
    expectedDevice: { tenantId: input.tenantId, deviceId: input.deviceId, kind: "station" as const },
    sampleClock,
    fences,
  };
  await installOfflineGrantConfiguration(ctx).catch(() => undefined);
  const grants = await ensureTaskGrants(ctx, input.task).catch(() => null);
  const rows = await input.db.all<{ tenant_id: string; device_id: string; owner_kind: string; credential_epoch: number }>(
    "SELECT tenant_id,device_id,owner_kind,credential_epoch FROM offline_grant_install_state WHERE id=1",
  );
  const row = rows[0];
  if (!row) return { notice: null };
  const engine = new OfflineGrantEngine(input.db, { sampleClock, fences });
  const execution = await input.readExecutionScope(false).catch(() => null);
  if (!live()) return null;
  const owner: GrantOwner = {
    tenantId: row.tenant_id,
    deviceId: row.device_id,
    kind: row.owner_kind as GrantOwner["kind"],
    credentialEpoch: Number(row.credential_epoch),
  };
  const admission = await admitTaskWork({
    engine,
    execution,
    resuming: grants?.resuming === true || (await fences.replacementInProgress()),
    owner,
    capability: CAPABILITY[input.task.taskKind],
    taskId: input.task.taskId,
    eventType: EVENT_TYPE[input.task.taskKind],
    generation: input.generation,
    refreshExecution: () => input.readExecutionScope(true),
  });
  if (!admission.allow) throw new OfflineGrantDeniedError(admission.reason);
  return { notice: offlineGrantNoticeText(admission, input.task.taskKind === "shift" ? "shifts" : "inventory") };
}

export type TaskGrantEntryInput = Omit<TaskGrantStepInput, "task" | "readExecutionScope">;

/** The grant step of entering a shift: its scope comes from the stored bundle, or a fresh one when forced. */
export function runShiftGrantStep(input: TaskGrantEntryInput, shiftId: string): Promise<TaskGrantStepResult> {
  return runTaskGrantStep({
    ...input,
    task: { taskKind: "shift", taskId: shiftId },
    readExecutionScope: (force) =>
      ensureShiftExecutionScope({ exec: input.db, shiftId, terminalId: input.deviceId, force, client: input.client, generation: input.generation }),
  });
}

/** The grant step of entering an inventory: the scope of its active snapshot, none when it cannot be read. */
export function runInventoryGrantStep(input: TaskGrantEntryInput, inventoryId: string): Promise<TaskGrantStepResult> {
  return runTaskGrantStep({
    ...input,
    task: { taskKind: "inventory", taskId: inventoryId },
    readExecutionScope: () => readInventoryExecutionScope(input.db, inventoryId).catch(() => null),
  });
}
