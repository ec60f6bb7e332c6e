// Services the root creates for the screens but that live elsewhere: the
// sync engine, the offline-grant steps, the box reconciliation summary and
// the update controller. Each has an absent form, used until its own module
// is built, in which the root works on as if the service had nothing to do.
import type { StationApiClient } from "../../link/api";
import type { CredentialGeneration, CredentialRejectedEvent } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { StationUpdaterPort } from "../../updater/port";
import type { SealLegacyCredential } from "../../link/legacyIdentity";
import type { ShiftProgressSnapshot } from "../../link/sync/shiftProgress";

export interface SyncState {
  pending: number;
  /** Milliseconds of the last delivered batch, or null. */
  lastSuccessAt: number | null;
  stuck: boolean;
  conflicts: number;
  /** SSCC serials left in the pool. */
  serialsLeft: number;
  /** The server's progress figures of the watched shift, when the engine has them. */
  shiftProgress?: ShiftProgressSnapshot | null;
}

export interface SyncEngine {
  getState(): SyncState;
  subscribe(listener: (state: SyncState) => void): () => void;
  nudge(): void;
  stop(): void;
  // Held by the floor while a label print blocks; an engine without them is never paused.
  pause?(): void;
  pauseAndWaitForIdle?(): Promise<void>;
  resume?(): void;
  /** Asks for a new check of every closed box of the shift and wakes the engine. */
  requestFullShiftAudit?(shiftId: string): Promise<void>;
  /** Wakes the engine and resolves once it is idle. */
  reconcileNow?(): Promise<void>;
  /** Watches that shift's progress (none: no shift); the state then carries it. */
  watchShiftProgress?(shiftId: string | null): void;
}

export interface SyncEngineInputs {
  db: StationDb;
  client: StationApiClient;
  machineId: string;
  generation: CredentialGeneration;
  onCredentialRejected: (event: CredentialRejectedEvent) => void;
}

export type CreateSyncEngine = (inputs: SyncEngineInputs) => SyncEngine | null;

export const idleSyncState: SyncState = Object.freeze({ pending: 0, lastSuccessAt: null, stuck: false, conflicts: 0, serialsLeft: 0, shiftProgress: null });

export const syncEngineAbsent: CreateSyncEngine = () => null;

export interface OfflineGrantContext {
  db: StationDb;
  client: StationApiClient;
  configuredOrigin: string;
  generation: CredentialGeneration;
  expectedDevice: { tenantId: string; deviceId: string; kind: "station" };
  clientBuild: string;
}

export interface OfflineGrantSteps {
  buildReadinessIntent(context: OfflineGrantContext): Promise<unknown | null>;
  sendOfflineGrantReadiness(context: OfflineGrantContext, intent?: unknown): Promise<void>;
  installOfflineGrantConfiguration(context: OfflineGrantContext): Promise<void>;
  hasInstalledDeviceGrant(context: OfflineGrantContext): Promise<boolean>;
  requestOfflineGrants(context: OfflineGrantContext): Promise<{ status: string }>;
}

export interface UpdateIndicatorSource {
  severity: string;
  availableVersion: string | null;
}

/** The port of a station without an updater: nothing is ever offered. */
export const absentUpdaterPort: StationUpdaterPort = {
  check: async () => null,
  relaunch: async () => undefined,
};

export type ReadReconciliationIssues = (db: StationDb) => Promise<number>;

export const reconciliationAbsent: ReadReconciliationIssues = async () => 0;

/** What the legacy identity update needs beyond the root's own services: the seal of a revoked key that has no owner. */
export interface LegacyIdentityPort {
  sealLegacyCredential: SealLegacyCredential;
}
