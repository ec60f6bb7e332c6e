// The device-recovery store as the root uses it: the owner and phase of the
// recovery row, the census of pending local work, the sealing step of an
// enrolled key and the recovery run after a rejected key. The station runs
// on `deviceRecoveryPort`; `recoveryStoreAbsent` keeps every enrolment its
// own active owner, for tests of the root that are not about recovery.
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

export const RECOVERY_STORE_ABSENT = "device recovery is not available in this station build";

/**
 * No recovery row exists yet, so every enrolment is its own owner and
 * active; nothing is sealed, so a rejected key cannot be recovered here and
 * the recovery screen offers its retry.
 */
export const recoveryStoreAbsent: RecoveryPort = {
  ensureRecoveryRow: async () => ({ owner: null, phase: "active" }),
  readRecoverySummary: async () => ({
    scans: 0,
    inventoryScans: 0,
    productLabels: 0,
    boxes: 0,
    exceptions: 0,
    closes: 0,
    conflicts: 0,
    quarantinedLabels: 0,
    unknownPrints: 0,
    total: 0,
  }),
  readRecoveryOwner: async () => null,
  beginRecoverySealing: async () => {},
  sealRecoveryForOwner: async () => {},
  recoverCredential: async () => {
    throw new Error(RECOVERY_STORE_ABSENT);
  },
};
