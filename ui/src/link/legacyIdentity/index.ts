export {
  BACKFILL_PRECONDITION_FAILED,
  INVALID_IDENTITY_RESPONSE,
  STATION_IDENTITY_PATH,
  backfillLegacyIdentity,
  legacyIdentityOrigin,
  parseStationIdentity,
  type StationIdentity,
  type StationIdentityLine,
} from "./identity";
export {
  createLegacyIdentityUpdate,
  isLegacyRecord,
  readLegacyIdentityRefusals,
  type LegacyIdentityInputs,
  type LegacyIdentitySink,
  type LegacyIdentityState,
  type LegacyIdentityUpdate,
  type LegacyIdentityUpdateDeps,
  type SealLegacyCredential,
} from "./identityUpdate";
