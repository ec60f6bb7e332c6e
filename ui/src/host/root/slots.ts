// The screens the root places but does not own. Each slot names what the
// root hands to it; the pairing, sign-in, floor, setup and legacy identity
// modules fill them (`stationScreens`).
import type { ComponentType, ReactNode } from "react";
import type { HardwareBridge, ScanSource } from "../../devices/hardware";
import type { SoundSettings } from "../../devices/sound";
import type { RunTransition } from "../../link/configTransitions";
import type { Operator } from "../../store/roster";
import type { StationDb } from "../../store/station-db";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { RosterSyncResult } from "../../link/signIn/rosterRefresh";
import type { RecoverySummary, StationOwner } from "./recoveryPort";
import type { FloorProps } from "../../floor/orchestration/floorProps";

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

// The floor's slot is declared by the floor itself, which the root may
// import; it is named here with the other slots.
export type { ActiveTask, FloorOperatorHold, FloorProps, FloorReplacement } from "../../floor/orchestration/floorProps";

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
  /** Absent, pairing offers no setup (roots of tests without one). */
  Setup?: ComponentType<SetupScreenProps>;
}
