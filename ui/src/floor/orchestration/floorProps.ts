// What the root hands to the floor in its slot, and what the floor answers
// it: the active task, the hold around an operator change, the device
// replacement as the root watches it.
import type { HardwareBridge, ScanSource } from "../../devices/hardware";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { StationApiClient } from "../../link/api";
import type { CredentialGeneration, FloorWorkRegistry } from "../../link/credentialGeneration";
import type { ReplacementDrainView } from "../../link/replacement";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { SyncEngine } from "../../link/sync/enginePort";
import type { Operator } from "../../store/roster";
import type { StationDb } from "../../store/station-db";

/** The floor's active task as the root needs to know it (keep-awake, collapse, update guards). */
export interface ActiveTask {
  kind: "shift" | "inventory";
  taskId: string;
  shiftLabel?: string | null;
}

/** What the root asks of the floor around an operator change. */
export interface FloorOperatorHold {
  /** True while the operator may not change: a print block or print
   * recovery stands, or a shift entry is under way. The shell's actions are
   * disabled meanwhile. */
  holds(): boolean;
  /** Called whenever what `holds` answers may have changed. */
  subscribe(listener: () => void): () => void;
  /** The operator was signed out: back to the task list, unless a
   * production shift stays active for the next operator. */
  signedOut(): void;
  /** The credential was rejected: the task being worked is dropped and the
   * floor goes back to its list, so the next operator after the recovery
   * does not land in work that belongs to the rejected credential. */
  dropTask(): void;
}

export interface FloorProps {
  db: StationDb;
  record: StationConfigRecord;
  operator: Operator;
  hardware: HardwareConfig;
  hardwareBridge: HardwareBridge;
  scanSource: ScanSource;
  client: StationApiClient | null;
  generation: CredentialGeneration | null;
  syncEngine: SyncEngine | null;
  floorWork: FloorWorkRegistry;
  online: boolean;
  onActiveTaskChange: (task: ActiveTask | null) => void;
  /** A shift entry begins (true) or ends (false); the update controller stands aside meanwhile. */
  onShiftEntryChange?: (inProgress: boolean) => void;
  onOpenSetup: (tab: "scanner" | "printer") => void;
  /** Opens the list of codes claimed by another station. */
  onOpenConflicts?: () => void;
  /** Registers the floor's part in an operator change; answers the
   * unregistration. The floor's state outlives its mount (setup, conflicts
   * or the switch card stand in its place meanwhile), so it stays
   * registered across unmounts. */
  registerOperatorHold?: (hold: FloorOperatorHold) => () => void;
  /** The root's sign-out, for the floor's own "switch operator" actions. */
  onSignOut?: () => void;
  /** The warning the shell's footer shows (the notice after a pause), or none. */
  onFooterNoticeChange?: (notice: string | null) => void;
  /** The device replacement as the root watches it; without it the station is never being replaced. */
  replacement?: FloorReplacement;
}

/** The device replacement view, and a counter the root raises to drop the active task when a drain begins. */
export interface FloorReplacement {
  view: ReplacementDrainView;
  drops: number;
}
