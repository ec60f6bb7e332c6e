// The recovery after the server rejected the current key, as one
// configuration transition runs it: seal the key and the roster, count the
// work that stays, clear the key, and leave the station waiting for a
// recovery pairing of the same owner.
import { floorWorkBarrierMs, type CredentialGeneration, type FloorWork } from "../credentialGeneration";
import type { StationConfigRecord } from "../stationConfig";
import { sealRecoveryForOwner, wipeLocalTaskData } from "./recoveryPhases";
import { readRecoveryOwner, RECOVERY_STATE_UNAVAILABLE, type RecoveryDb, type RecoveryOwnerState } from "./recoveryRow";
import { readRecoverySummary, type RecoverySummary } from "./recoverySummary";

export const RECOVERY_IDENTITY_UNAVAILABLE = "credential recovery identity unavailable";
export const RECOVERY_CLEAR_CONTRACT_VIOLATION = "credential recovery clear contract violation";
export const RECOVERY_IDENTITY_CHANGED = "credential recovery identity changed";

export interface RecoveryConfig {
  readConfig(): Promise<StationConfigRecord>;
  clearCredential(): Promise<void>;
}

export interface CredentialRecoveryResult {
  recovery: RecoveryOwnerState;
  summary: RecoverySummary | null;
  record: StationConfigRecord;
}

const filled = (value: string | undefined): value is string => typeof value === "string" && value !== "";

/** Seals the rejected key, counts and keeps the local work, clears the key. */
export async function recoverRejectedCredential(
  db: RecoveryDb,
  config: RecoveryConfig,
  machineId: string,
  generation: CredentialGeneration,
  works: readonly FloorWork[],
  barrierMs: number = floorWorkBarrierMs,
): Promise<CredentialRecoveryResult> {
  const before = await config.readConfig();
  if (!filled(before.deviceId) || before.machineId !== machineId || !filled(before.serverUrl)) {
    throw new Error(RECOVERY_IDENTITY_UNAVAILABLE);
  }
  await sealRecoveryForOwner(db, before, generation);
  const summary = await readRecoverySummary(db, works, barrierMs);
  await wipeLocalTaskData(db, () => config.clearCredential(), generation);
  const record = await config.readConfig();
  if (
    record.machineId !== before.machineId ||
    record.deviceId !== before.deviceId ||
    record.serverUrl !== before.serverUrl ||
    record.apiKey !== undefined
  ) {
    throw new Error(RECOVERY_CLEAR_CONTRACT_VIOLATION);
  }
  const recovery = await readRecoveryOwner(db);
  if (!recovery) throw new Error(RECOVERY_STATE_UNAVAILABLE);
  return { recovery, summary, record };
}
