// Keeps the workstation awake while a production shift is the active task:
// on when the shift becomes active, off when it stops being the task.
import { useEffect, useRef } from "react";
import type { Log } from "./startup";

export const KEEP_AWAKE_ON_FAILED_LOG = "station: enabling the active-shift power request failed";
export const KEEP_AWAKE_OFF_FAILED_LOG = "station: clearing the active-shift power request failed";

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export function useKeepAwake(invoke: Invoke, activeShiftId: string | null, log: Log): void {
  // Only the shift decides; a new function for the same command changes nothing.
  const edge = useRef({ invoke, log });
  edge.current = { invoke, log };
  useEffect(() => {
    if (activeShiftId === null) return;
    const { invoke: send, log: report } = edge.current;
    send("set_system_awake", { awake: true }).catch((error: unknown) => report(KEEP_AWAKE_ON_FAILED_LOG, error));
    return () => {
      const { invoke: clear, log: reportClear } = edge.current;
      clear("set_system_awake", { awake: false }).catch((error: unknown) => reportClear(KEEP_AWAKE_OFF_FAILED_LOG, error));
    };
  }, [activeShiftId]);
}
