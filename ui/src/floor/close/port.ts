// The floor's shift-close port over the station database: with a credential
// generation the grant-aware close (the plain close while no offline grants
// are installed), without one the plain close, which refuses under
// installed grants.
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { ShiftClosePort } from "../orchestration/ports";
import { closeShiftWithoutGrants, type PlainCloseRequest } from "./shiftClose";
import { closeShiftWithGrants, type GrantCloseOptions } from "./shiftCloseWithGrants";

export function createShiftClosePort(db: StationDb, options: GrantCloseOptions = {}): ShiftClosePort {
  return {
    async close(request, _withGrants, generation?: CredentialGeneration | null) {
      const plain: PlainCloseRequest = {
        shiftId: request.shiftId,
        deviceId: request.deviceId,
        operatorId: request.operatorId,
        ...(request.credentialOwnership !== undefined ? { credentialOwnership: request.credentialOwnership } : {}),
        ...(request.reasonCode !== undefined ? { reasonCode: request.reasonCode } : {}),
      };
      if (generation) await closeShiftWithGrants(db, plain, generation, options);
      else await closeShiftWithoutGrants(db, plain, options);
    },
  };
}
