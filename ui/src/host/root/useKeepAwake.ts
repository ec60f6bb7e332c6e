// Keeps the workstation awake while a production shift is the active task:
// on when the shift becomes active, off when it stops being the task.
import { useEffect } from "react";
import type { Log } from "./startup";

export const KEEP_AWAKE_ON_FAILED_LOG = "station: enabling the active-shift power request failed";
export const KEEP_AWAKE_OFF_FAILED_LOG = "station: clearing the active-shift power request failed";

export function useKeepAwake(invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>, activeShiftId: string | null, log: Log): void {
  useEffect(() => {
    if (activeShiftId === null) return;
    invoke("set_system_awake", { awake: true }).catch((error: unknown) => log(KEEP_AWAKE_ON_FAILED_LOG, error));
    return () => {
      invoke("set_system_awake", { awake: false }).catch((error: unknown) => log(KEEP_AWAKE_OFF_FAILED_LOG, error));
    };
  }, [invoke, activeShiftId, log]);
}
