// The shell's sync details: the box reconciliation dialog, always present
// on the floor and opened from the sync pill. Its "check now" asks the sync
// engine for a full audit of the active shift, then for a reconciliation.
import { useMemo } from "react";
import { BoxReconciliationDialog, reconciliationReads } from "../../floor/reconciliation";
import { SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT } from "../../link/sync";
import type { StationDb } from "../../store/station-db";
import type { SyncEngine } from "./servicePorts";

export interface SyncDetailsProps {
  open: boolean;
  onClose: () => void;
  db: StationDb;
  syncEngine: SyncEngine | null;
  activeShiftId: string | null;
  serverReachable: boolean;
}

/** Check now: the active shift's full audit (when a shift is active), then a reconciliation. */
export async function checkNow(engine: SyncEngine | null, activeShiftId: string | null): Promise<void> {
  if (!engine?.reconcileNow || !engine.requestFullShiftAudit) throw new Error(SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT);
  if (activeShiftId !== null) await engine.requestFullShiftAudit(activeShiftId);
  await engine.reconcileNow();
}

export function SyncDetails(props: SyncDetailsProps) {
  const reads = useMemo(() => reconciliationReads(props.db), [props.db]);
  return (
    <BoxReconciliationDialog
      open={props.open}
      onClose={props.onClose}
      reads={reads}
      currentShiftId={props.activeShiftId}
      serverReachable={props.serverReachable}
      onCheckNow={() => checkNow(props.syncEngine, props.activeShiftId)}
    />
  );
}
