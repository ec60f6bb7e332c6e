// The device-recovery store as the root uses it: the owner and phase of the
// recovery row, the census of pending local work, the sealing step of an
// enrolled key and the recovery run after a rejected key, over the station's
// database (`deviceRecoveryPort`).
import type { CredentialGeneration, FloorWork } from "../../link/credentialGeneration";
import {
  beginRecoverySealing,
  ensureRecoveryRow,
  readRecoveryOwner,
  readRecoverySummary,
  recoverRejectedCredential,
  sealRecoveryForOwner,
  type CredentialRecoveryResult as StoreRecoveryResult,
  type OwnerIdentity,
  type RecoveryConfig,
  type RecoveryOwnerState,
  type RecoveryPhase,
  type RecoverySummary,
} from "../../link/recovery";
import type { StationDb } from "../../store/station-db";
import type { StationConfigRecord } from "../../link/stationConfig";

export type { OwnerIdentity, RecoveryPhase, RecoverySummary };
export type { StationOwner } from "../../link/pairing/owner";
export type RecoveryState = RecoveryOwnerState;

/** What one credential recovery leaves behind: the station ready for recovery pairing. */
export type CredentialRecoveryResult = StoreRecoveryResult;

export interface RecoveryPort {
  ensureRecoveryRow(db: StationDb, record: StationConfigRecord): Promise<RecoveryState>;
  readRecoveryOwner(db: StationDb): Promise<RecoveryState | null>;
  readRecoverySummary(db: StationDb, works?: readonly FloorWork[]): Promise<RecoverySummary>;
  beginRecoverySealing(db: StationDb, owner: OwnerIdentity, generation: CredentialGeneration): Promise<void>;
  sealRecoveryForOwner(db: StationDb, record: StationConfigRecord, generation: CredentialGeneration): Promise<void>;
  /** Seals the rejected key, counts and keeps the local work, clears the key. */
  recoverCredential(db: StationDb, record: StationConfigRecord, generation: CredentialGeneration, works: readonly FloorWork[]): Promise<CredentialRecoveryResult>;
}

/** The device-recovery store over the station's database and enrolment file. */
export function deviceRecoveryPort(config: RecoveryConfig): RecoveryPort {
  return {
    ensureRecoveryRow,
    readRecoveryOwner,
    readRecoverySummary: (db, works) => readRecoverySummary(db, works),
    beginRecoverySealing,
    sealRecoveryForOwner,
    recoverCredential: (db, record, generation, works) => recoverRejectedCredential(db, config, record.machineId, generation, works),
  };
}
