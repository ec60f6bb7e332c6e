// The seal of a revoked legacy key while the station runs without its
// device-recovery store (`recoveryStoreAbsent`): there is no recovery row
// to move, so only the roster is sealed (without an owner, the sealed copy
// dropped) and the key cleared. With the store, its `sealLegacyCredential`
// takes this one's place.
import type { SealLegacyCredential } from "../../link/legacyIdentity";
import { sealOperatorRoster } from "../../store/roster";

export const sealLegacyCredentialWithoutRecoveryRow: SealLegacyCredential = async (db, _record, clear) => {
  await sealOperatorRoster(db, null);
  await clear();
};
