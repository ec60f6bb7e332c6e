// The floor's shift-close port over the station database. The grant-aware
// close is not part of this station build yet, so it keeps refusing.
import type { StationDb } from "../../store/station-db";
import { SHIFT_CLOSE_UNAVAILABLE, type ShiftClosePort } from "../orchestration/ports";
import { closeShiftWithoutGrants, type CloseClock } from "./shiftClose";

export function createShiftClosePort(db: Pick<StationDb, "all" | "run" | "atomic">, clock: CloseClock = {}): ShiftClosePort {
  return {
    async close(request, withGrants) {
      if (withGrants) throw new Error(SHIFT_CLOSE_UNAVAILABLE);
      await closeShiftWithoutGrants(
        db,
        {
          shiftId: request.shiftId,
          deviceId: request.deviceId,
          operatorId: request.operatorId,
          ...(request.reasonCode !== undefined ? { reasonCode: request.reasonCode } : {}),
        },
        clock,
      );
    },
  };
}
