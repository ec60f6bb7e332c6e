// The floor's shift-close port over the station database. A station with a
// credential generation but no offline grants installed closes the plain
// way; the grant-guarded close itself is not part of this build yet, so
// under installed grants it keeps refusing.
import type { StationDb } from "../../store/station-db";
import { SHIFT_CLOSE_UNAVAILABLE, type ShiftClosePort } from "../orchestration/ports";
import { closeShiftWithoutGrants, type CloseClock } from "./shiftClose";

async function grantsInstalled(db: Pick<StationDb, "all">): Promise<boolean> {
  return (await db.all("SELECT 1 AS installed FROM offline_grant_install_state WHERE id = 1")).length > 0;
}

export function createShiftClosePort(db: Pick<StationDb, "all" | "run" | "atomic">, clock: CloseClock = {}): ShiftClosePort {
  return {
    async close(request, withGrants) {
      if (withGrants && (await grantsInstalled(db))) throw new Error(SHIFT_CLOSE_UNAVAILABLE);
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
