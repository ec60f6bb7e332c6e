// Services the root creates for the screens but that live elsewhere: the
// sync engine, the offline-grant steps, the box reconciliation summary and
// the source of the update indicator.
import type { StationDb } from "../../store/station-db";
import type { SealLegacyCredential } from "../../link/legacyIdentity";

// The sync engine's and the offline-grant steps' faces live with their own
// modules in link/; the root names them here with the rest of its services.
export {
  idleSyncState,
  type CreateSyncEngine,
  type SyncEngine,
  type SyncEngineInputs,
  type SyncState,
} from "../../link/sync/enginePort";
export type { OfflineGrantContext, OfflineGrantSteps } from "../../link/grants/refreshPort";

export interface UpdateIndicatorSource {
  severity: string;
  availableVersion: string | null;
}

export type ReadReconciliationIssues = (db: StationDb) => Promise<number>;

/** What the legacy identity update needs beyond the root's own services: the seal of a revoked key that has no owner. */
export interface LegacyIdentityPort {
  sealLegacyCredential: SealLegacyCredential;
}
