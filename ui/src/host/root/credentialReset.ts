// The credential reset of the setup screen: the current key is sealed with
// its owner and its local work counted and kept, then the key is cleared
// inside one configuration transition and the enrolment read back must be the same station without
// a key. Whatever fails, the setup screen shows one text.
import { translate } from "../../foundation/texts";
import { resetCredential, type RunTransition } from "../../link/configTransitions";
import type { CredentialGeneration, FloorWork } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { ConfigCommands } from "../../link/stationConfig";
import type { RecoveryPort } from "./recoveryPort";
import type { Enrolment, Log } from "./startup";

export const RESET_FAILED_LOG = "station: credential reset failed";

export interface CredentialResetInputs {
  db: StationDb;
  enrolment: Enrolment | null;
  generation: CredentialGeneration | null;
  config: ConfigCommands;
  recovery: RecoveryPort;
  floorWork: () => readonly FloorWork[];
  runTransition: RunTransition;
  publish: (next: Enrolment) => void;
  log: Log;
}

/** Resets the key; on success the caller leaves the floor and closes setup. */
export async function resetCredentialFromSetup(inputs: CredentialResetInputs): Promise<void> {
  try {
    const { enrolment, generation } = inputs;
    if (enrolment === null || generation === null) throw new Error("Credential unavailable");
    // The key is sealed with its owner before it goes, so the work it wrote
    // waits for a recovery pairing of the same owner.
    await inputs.recovery.sealRecoveryForOwner(inputs.db, enrolment.record, generation);
    const recovery = await inputs.recovery.readRecoveryOwner(inputs.db);
    if (!recovery) throw new Error("Recovery state unavailable");
    const summary = await inputs.recovery.readRecoverySummary(inputs.db, inputs.floorWork());
    inputs.publish({ record: enrolment.record, recovery, summary });
    await resetCredential(enrolment.record, {
      clearCredential: () => inputs.config.clearCredential(),
      readConfig: () => inputs.config.readConfig(),
      runTransition: inputs.runTransition,
      publishConfig: (record) => inputs.publish({ record, recovery, summary }),
    });
  } catch (error) {
    inputs.log(RESET_FAILED_LOG, error);
    throw new Error(translate("setup.resetCredentialFailed"));
  }
}
