// The screens the root places but does not own. Each slot names what the
// root hands to it; the pairing, sign-in, floor, setup and legacy identity
// modules fill them, and until they do the root shows the placeholders of
// `placeholders/`.
import type { ComponentType, ReactNode } from "react";
import type { HardwareBridge, ScanSource } from "../../devices/hardware";
import type { SoundSettings } from "../../devices/sound";
import type { StationApiClient } from "../../link/api";
import type { RunTransition } from "../../link/configTransitions";
import type { CredentialGeneration, FloorWorkRegistry } from "../../link/credentialGeneration";
import type { ReplacementDrainView } from "../../link/replacement";
import type { Operator } from "../../store/roster";
import type { StationDb } from "../../store/station-db";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { RosterSyncResult } from "../../link/signIn/rosterRefresh";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { RecoverySummary, StationOwner } from "./recoveryPort";
import type { SyncEngine } from "./servicePorts";

export interface PairingScreenProps {
  machineId: string;
  expectedDeviceId?: string;
  expectedOwner?: StationOwner;
  sealedWork?: RecoverySummary;
  pairingServerUrl: string | null;
  onSetup?: (tab: "scanner" | "printer") => void;
  scanSource: ScanSource;
  runTransition: RunTransition;
  /** Called once the new enrolment is written; the root reads it back. */
  onEnrolled: () => void;
}

export interface LoginScreenProps {
  db: StationDb;
  scanSource: ScanSource;
  online: boolean;
  rosterRefresh?: () => Promise<RosterSyncResult>;
  onSignedIn: (operator: Operator) => void;
  notice?: ReactNode;
}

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

export interface SetupScreenProps {
  tab: "scanner" | "printer";
  db: StationDb;
  hardwareBridge: HardwareBridge;
  sound: SoundSettings;
  onSoundChange: (sound: SoundSettings) => void;
  onHardwareChange: (config: HardwareConfig) => void;
  /** The credential reset, when this station may re-pair from the setup screen. */
  resetCredential?: () => Promise<void>;
  /** Why re-pairing is not offered (a legacy enrolment), instead of the reset. */
  repairBlockedReason?: string;
  onClose: () => void;
}

export type LegacyIdentityView = "missing-origin" | "resolving" | "degraded" | "rejected";

export interface LegacyIdentityScreenProps {
  view: LegacyIdentityView;
  onRetry?: () => void;
}

export interface RootScreens {
  Pairing: ComponentType<PairingScreenProps>;
  Login: ComponentType<LoginScreenProps>;
  Floor: ComponentType<FloorProps>;
  LegacyIdentity: ComponentType<LegacyIdentityScreenProps>;
  /** Absent until the setup screen exists: pairing then offers no setup. */
  Setup?: ComponentType<SetupScreenProps>;
}
