// The offline-grant admission of a shift entry: the grant configuration and
// the task's grants are brought up to date first (neither may stop the
// entry), then, while grants are installed on this station, the grant
// engine decides whether work on the shift may start.
import type { CredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import type { ExecutionScopeRead } from "../../link/shiftBundle/steps";
import type { StationDb } from "../../store/station-db";
import type { EntryAdmission, EntryAdmissionPort, GrantInstallOwner, ReplacementPort, TaskAdmission } from "./ports";

export const SHIFT_START_CAPABILITY = "shift.start.v1";
export const SHIFT_SCAN_EVENT = "shift.scan.v1";

export interface AdmitTaskWorkInput {
  readonly execution: ExecutionScopeRead | null;
  readonly resuming: boolean;
  readonly owner: GrantInstallOwner;
  readonly capability: string;
  readonly taskId: string;
  readonly eventType: string;
  readonly generation: CredentialGeneration;
  readonly refreshExecution: () => Promise<ExecutionScopeRead | null>;
}

/** The grant engine's task admission. */
export interface TaskAdmissionEngine {
  admitTaskWork(input: AdmitTaskWorkInput): Promise<TaskAdmission>;
}

/** The grant installation steps an entry runs first. */
export interface EntryGrantSteps {
  installOfflineGrantConfiguration(): Promise<void>;
  ensureTaskGrants(task: { taskKind: "shift"; taskId: string }): Promise<{ resuming: boolean }>;
}

export interface EntryAdmissionInputs {
  db: Pick<StationDb, "all">;
  /** Read at each entry: the station's credential and identity. */
  link: () => {
    generation: CredentialGeneration | null;
    tenantId: string | null;
    deviceId: string | null;
    serverUrl: string | null;
  };
  grants: EntryGrantSteps | null;
  engine: TaskAdmissionEngine;
  replacement: ReplacementPort;
  /** The shift's execution scope, refreshed from the server when forced. */
  ensureScope: (shiftId: string, generation: CredentialGeneration, force: boolean) => Promise<ExecutionScopeRead | null>;
}

const NONE: EntryAdmission = { kind: "none" };

export async function readGrantInstallOwner(db: Pick<StationDb, "all">): Promise<GrantInstallOwner | null> {
  const rows = await db.all<{ tenant_id: string; device_id: string; owner_kind: string; credential_epoch: number }>(
    "SELECT tenant_id,device_id,owner_kind,credential_epoch FROM offline_grant_install_state WHERE id=1",
  );
  const row = rows[0];
  if (!row) return null;
  return { tenantId: String(row.tenant_id), deviceId: String(row.device_id), kind: String(row.owner_kind), credentialEpoch: Number(row.credential_epoch) };
}

export function entryAdmission(inputs: EntryAdmissionInputs): EntryAdmissionPort {
  return {
    async admitShift(shiftId, isCurrent, options = {}) {
      const { generation, tenantId, deviceId, serverUrl } = inputs.link();
      if (generation === null || !tenantId || !deviceId || !serverUrl) return NONE;
      let resuming = false;
      // Neither step may stop an entry, and a server that did not answer
      // the entry itself would only keep the line waiting on them: the
      // grants this station holds decide then, as when both steps fail.
      if (inputs.grants && options.offline !== true) {
        // Task grants are verified against the shift's local scope, which a
        // shift never entered on this station does not have yet: its data
        // comes first (a stored scope is only read).
        await inputs.ensureScope(shiftId, generation, false).catch(() => null);
        if (!isCurrent()) return NONE;
        await inputs.grants.installOfflineGrantConfiguration().catch(() => undefined);
        resuming = await inputs.grants.ensureTaskGrants({ taskKind: "shift", taskId: shiftId }).then(
          (answer) => answer.resuming === true,
          () => false,
        );
      }
      const owner = await readGrantInstallOwner(inputs.db);
      if (owner === null || !isCurrent()) return NONE;
      const execution = await inputs.ensureScope(shiftId, generation, false);
      if (!isCurrent()) return NONE;
      if (!resuming) resuming = await inputs.replacement.isReplacementInProgress();
      const answer = await inputs.engine.admitTaskWork({
        execution,
        resuming,
        owner,
        capability: SHIFT_START_CAPABILITY,
        taskId: shiftId,
        eventType: SHIFT_SCAN_EVENT,
        generation,
        refreshExecution: () => inputs.ensureScope(shiftId, generation, true),
      });
      if (!answer.allow) throw new OfflineGrantDeniedError(answer.reason);
      return { kind: "admitted", observe: answer.observe };
    },
  };
}
