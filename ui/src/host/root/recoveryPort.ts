// The device-recovery store as the root uses it: the owner and phase of the
// recovery row, the census of pending local work, the sealing step of an
// enrolled key and the recovery run after a rejected key. Until that store
// is built the root runs on `recoveryStoreAbsent`.
import type { CredentialGeneration, FloorWork } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { StationConfigRecord } from "../stationConfig";

export type RecoveryPhase = "active" | "sealing" | "sealed" | "restoring" | "owner_unresolved";

/** The owner of local data; its members stay as the recovery store gives them. */
export type StationOwner = Readonly<Record<string, unknown>>;

export interface RecoveryState {
  owner: StationOwner | null;
  phase: RecoveryPhase;
}

export interface RecoverySummary {
  scans: number;
  inventoryScans: number;
  productLabels: number;
  boxes: number;
  exceptions: number;
  closes: number;
  conflicts: number;
  quarantinedLabels: number;
  unknownPrints: number;
  total: number;
}

export interface OwnerIdentity {
  machineId: string;
  deviceId: string;
  tenantId: string;
  serverUrl: string;
}

/** What one credential recovery leaves behind: the station ready for recovery pairing. */
export interface CredentialRecoveryResult {
  recovery: RecoveryState;
  summary: RecoverySummary | null;
  record: StationConfigRecord;
}

export interface RecoveryPort {
  ensureRecoveryRow(db: StationDb, record: StationConfigRecord): Promise<RecoveryState>;
  readRecoverySummary(db: StationDb, works?: readonly FloorWork[]): Promise<RecoverySummary>;
  beginRecoverySealing(db: StationDb, owner: OwnerIdentity, generation: CredentialGeneration): Promise<void>;
  /** Seals the rejected key, counts and keeps the local work, clears the key. */
  recoverCredential(db: StationDb, record: StationConfigRecord, generation: CredentialGeneration, works: readonly FloorWork[]): Promise<CredentialRecoveryResult>;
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
  beginRecoverySealing: async () => {},
  recoverCredential: async () => {
    throw new Error(RECOVERY_STORE_ABSENT);
  },
};
