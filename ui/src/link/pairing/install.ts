// Installing a checked pairing answer: the replacement records, the roster
// and, last, the enrolment record. The record is written last so that a
// failure anywhere before leaves the station's enrolment as it was.
import { checkOperatorList, replaceOperatorRoster, restoreSealedOperatorRoster, SEALED_ROSTER_KEY, type RosterDb } from "../../store/roster";
import type { StationConfigRecord } from "../stationConfig";
import { stationOwnerKey, type StationOwner } from "./owner";
import type { Provisioning } from "./provisioning";
import { deviceRecoverySteps, replacementSteps, type DeviceRecoverySteps, type ReplacementSteps } from "./recoverySteps";

export const PAIRING_DEVICE_MISMATCH = "Pairing device mismatch";
export const RECOVERY_IDENTITY_REQUIRED = "Recovery identity required";

export interface InstallOptions {
  machineId: string;
  expectedDeviceId?: string;
  expectedOwner?: StationOwner;
  exec: RosterDb;
  writeConfig: (record: StationConfigRecord) => Promise<void>;
  onRosterPublished?: () => void;
  recoverySteps?: DeviceRecoverySteps;
  replacementSteps?: ReplacementSteps;
}

/** The enrolment record of an answer; line members only when the answer has a line. */
export function configRecordFor(machineId: string, p: Provisioning): StationConfigRecord {
  const record: StationConfigRecord = {
    machineId,
    deviceId: p.deviceId,
    deviceName: p.deviceName,
    tenantId: p.tenantId,
    organizationName: p.organizationName,
    apiKey: p.apiKey,
    serverUrl: p.serverUrl,
  };
  if (p.lineId !== undefined) record.lineId = p.lineId;
  if (p.lineName !== undefined) record.lineName = p.lineName;
  return record;
}

async function installStep(p: Provisioning, options: InstallOptions, record: StationConfigRecord): Promise<void> {
  const { exec, expectedOwner } = options;
  const replacement = options.replacementSteps ?? replacementSteps;
  await replacement.publishEvidenceRecovery(exec, p);
  if (!p.recovery) await replacement.publishReplacementBoundary(exec, p);
  if (p.recovery && expectedOwner) {
    // A device handing over its evidence keeps the roster it had sealed.
    await restoreSealedOperatorRoster(exec, stationOwnerKey(expectedOwner));
  } else {
    await replaceOperatorRoster(exec, p.operators);
    await exec.run("DELETE FROM station_meta WHERE key = ?", [SEALED_ROSTER_KEY]);
  }
  options.onRosterPublished?.();
  await options.writeConfig(record);
}

export async function installProvisioning(p: Provisioning, options: InstallOptions): Promise<void> {
  const recovery = options.recoverySteps ?? deviceRecoverySteps;
  if (options.expectedDeviceId !== undefined && p.deviceId !== options.expectedDeviceId) {
    throw new Error(PAIRING_DEVICE_MISMATCH);
  }
  checkOperatorList(p.operators);
  if (p.recovery && !options.expectedOwner) throw new Error(RECOVERY_IDENTITY_REQUIRED);

  const record = configRecordFor(options.machineId, p);
  if (options.expectedOwner) {
    await recovery.restoreRecoveredCredential(options.exec, options.expectedOwner, p, (restored) =>
      installStep(p, options, restored),
    );
    return;
  }
  if (options.expectedDeviceId !== undefined) throw new Error(RECOVERY_IDENTITY_REQUIRED);
  const row =
    (await recovery.readRecoveryOwner(options.exec)) ??
    (await recovery.ensureRecoveryRow(options.exec, { machineId: options.machineId }));
  // Local data kept for an owner may only go back to that owner.
  if (row && (row.owner !== null || row.phase !== "active")) throw new Error(RECOVERY_IDENTITY_REQUIRED);
  await installStep(p, options, record);
  await recovery.ensureRecoveryRow(options.exec, record);
}
