// The credential reset of the setup screen: the local work of the current
// key is counted and kept, then the key is cleared inside one configuration
// transition and the enrolment read back must be the same station without
// a key. Whatever fails, the setup screen shows one text.
import { translate } from "../../foundation/texts";
import { resetCredential, type RunTransition } from "../../link/configTransitions";
import type { CredentialGeneration, FloorWork } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { ConfigCommands } from "../stationConfig";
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
    // Nothing is sealed until device recovery exists; the census still goes with the enrolment.
    const summary = await inputs.recovery.readRecoverySummary(inputs.db, inputs.floorWork());
    await resetCredential(enrolment.record, {
      clearCredential: () => inputs.config.clearCredential(),
      readConfig: () => inputs.config.readConfig(),
      runTransition: inputs.runTransition,
      publishConfig: (record) => inputs.publish({ record, recovery: enrolment.recovery, summary }),
    });
  } catch (error) {
    inputs.log(RESET_FAILED_LOG, error);
    throw new Error(translate("setup.resetCredentialFailed"));
  }
}
