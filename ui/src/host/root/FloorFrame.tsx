// The floor inside the station shell: the status bar made from the root's
// state, the operator switch and the compact window-mode control, and the
// floor content in the one content area.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTexts } from "../../foundation/texts";
import { Banner } from "../../foundation/widgets";
import type { StationDb } from "../../store/station-db";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { StationConfigRecord } from "../../link/stationConfig";
import { OperatorSwitchControl, StationRoot, type ScannerState, type ServerReachability, type UpdateIndicator } from "../shell";
import { printerSummary, stationName } from "./derived";
import type { ReadReconciliationIssues, SyncState } from "./servicePorts";
import type { ActiveTask } from "./slots";
import type { OperatorSwitchState } from "./useOperatorSession";

export interface FloorFrameProps {
  db: StationDb;
  record: StationConfigRecord;
  operatorName: string;
  hardware: HardwareConfig;
  scanner: ScannerState;
  reachability: ServerReachability;
  syncState: SyncState;
  readReconciliationIssues: ReadReconciliationIssues;
  activeTask: ActiveTask | null;
  switchState: OperatorSwitchState;
  onSwitch: () => Promise<unknown>;
  onDismissSwitchError: () => void;
  update: UpdateIndicator | null;
  onOpenUpdates?: () => void;
  onOpenPrinters?: () => void;
  /** The floor keeps its operator (a print block, an entry under way): the shell's actions are disabled. */
  floorBusy?: boolean;
  /** Opens the box reconciliation dialog. */
  onOpenSyncDetails?: () => void;
  windowControl: ReactNode;
  /** A warning of the floor (the notice after a pause), shown in the footer. */
  footerNotice?: string | null;
  children: ReactNode;
}

/** Whether box reconciliation issues exist, read again whenever the sync state changes; a read answered late is dropped. */
function useSyncAttention(db: StationDb, read: ReadReconciliationIssues, syncState: SyncState): boolean {
  const [attention, setAttention] = useState(false);
  const reads = useRef(0);
  useEffect(() => {
    const mine = ++reads.current;
    read(db).then(
      (count) => {
        if (reads.current === mine) setAttention(count > 0);
      },
      () => undefined,
    );
  }, [db, read, syncState]);
  return attention;
}

export function FloorFrame(props: FloorFrameProps) {
  const { t } = useTexts();
  const attention = useSyncAttention(props.db, props.readReconciliationIssues, props.syncState);
  const printers = printerSummary(props.hardware, t);
  const shift = props.activeTask?.kind === "shift" ? props.activeTask : null;
  const busy = props.switchState !== "idle" || props.floorBusy === true;
  return (
    <StationRoot
      statusBarCollapsible={shift !== null}
      footer={
        props.footerNotice ? (
          <Banner tone="warn" data-testid="floor-footer-notice">
            {props.footerNotice}
          </Banner>
        ) : undefined
      }
      bar={{
        stationName: stationName(props.record),
        operatorName: props.operatorName,
        lineName: props.record.lineName ?? null,
        shiftLabel: shift?.shiftLabel ?? null,
        serverReachability: props.reachability,
        scanner: props.scanner,
        printerConfigured: printers.configured,
        printerSummary: printers.summary,
        onOpenPrinters: props.onOpenPrinters,
        syncPending: props.syncState.pending,
        syncStuck: props.syncState.stuck,
        syncAttention: attention,
        onOpenSyncDetails: props.onOpenSyncDetails,
        conflicts: props.syncState.conflicts,
        update: props.update,
        onOpenUpdates: props.onOpenUpdates,
        actionsDisabled: busy,
        operatorControl: (
          <OperatorSwitchControl
            compact
            activeShift={props.activeTask !== null}
            pending={props.switchState === "settling"}
            error={props.switchState === "failed"}
            onSwitch={props.onSwitch}
            onDismissError={props.onDismissSwitchError}
          />
        ),
        windowControl: props.windowControl,
      }}
    >
      {props.children}
    </StationRoot>
  );
}
