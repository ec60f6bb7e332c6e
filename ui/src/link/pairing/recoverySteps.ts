// The steps of an installation that belong to device recovery and to device
// replacement. The station installs through `deviceRecoverySteps`, the
// recovery row of its database, and stores the replacement boundary and the
// evidence purpose through `replacementSteps`.
import type { RosterDb } from "../../store/roster";
import { ensureRecoveryRow, readRecoveryOwner, restoreRecoveredCredential } from "../recovery";
import { publishReplacementBoundary } from "../replacement/boundary";
import { publishEvidenceRecovery } from "../replacement/evidenceRecovery";
import type { StationConfigRecord } from "../stationConfig";
import type { StationOwner } from "./owner";
import type { Provisioning } from "./provisioning";

export type { RecoveryOwnerState, RecoveryPhase } from "../recovery";
import type { RecoveryOwnerState } from "../recovery";

export interface DeviceRecoverySteps {
  /** The recovery row's owner and phase, or null without a row. */
  readRecoveryOwner(exec: RosterDb): Promise<RecoveryOwnerState | null>;
  /** Reconciles the row with the enrolment (making it when missing) and answers it. */
  ensureRecoveryRow(exec: RosterDb, record: StationConfigRecord): Promise<RecoveryOwnerState | null>;
  /** Runs `install` with the answer's enrolment record as the restoring phase of the owner's row. */
  restoreRecoveredCredential(
    exec: RosterDb,
    owner: StationOwner,
    provisioning: Provisioning,
    install: (record: StationConfigRecord) => Promise<void>,
  ): Promise<void>;
}

export interface ReplacementSteps {
  publishEvidenceRecovery(exec: RosterDb, provisioning: Provisioning): Promise<void>;
  publishReplacementBoundary(exec: RosterDb, provisioning: Provisioning): Promise<void>;
}

export const deviceRecoverySteps: DeviceRecoverySteps = {
  readRecoveryOwner,
  ensureRecoveryRow,
  restoreRecoveredCredential,
};

export const replacementSteps: ReplacementSteps = {
  publishEvidenceRecovery,
  publishReplacementBoundary,
};
