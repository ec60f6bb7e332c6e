// What the floor hands to the screens it shows in its slot: the work screen
// of the active shift and the new-shift screen. The floor and each screen
// import these from here.
import type { ScanSource } from "../../devices/hardware";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { FloorProps } from "./floorProps";
import type { StationApiClient } from "../../link/api";
import type { ShiftSummary } from "../tasks/shiftList";
import type { FloorOrchestrator, FloorState, ShiftEntryLease } from "./orchestrator";
import type { ReconciliationAudit } from "./ports";

export interface ProductionWorkProps {
  floor: FloorOrchestrator;
  state: FloorState;
  shift: ShiftSummary;
  props: FloorProps;
  /** Back to the list: the shift stops being the active task. */
  exit?: () => void;
  /** The pause's box reconciliation audit; the screen leaves after it. */
  pause?: () => Promise<ReconciliationAudit>;
  /** Closes the shift (with an optional reason code) and nudges the sync engine. */
  close?: (reasonCode?: string) => Promise<void>;
}

/** What the floor hands to the new-shift screen. */
export interface NewShiftScreenProps {
  client: StationApiClient | null;
  hardware: HardwareConfig;
  scanSource: ScanSource;
  acquireShiftEntry: () => ShiftEntryLease;
  /** Hands the opened shift to the floor; answers once it is the active task. */
  onStarted: (shift: ShiftSummary, lease: ShiftEntryLease) => Promise<void>;
  onBack: () => void;
  /** Keeps the draft and opens the workstation setup; back from setup the draft is handed in again. */
  onSetup: (draft: unknown) => void;
  initialDraft: unknown | null;
  isCurrent: () => boolean;
}
