// What the pairing screen reaches beyond its own state: the enrolment file,
// the server, the recovery and replacement steps. The station uses the real
// ones; a test may hand in another server client time-out.
import { createStationApiClient, type StationApiClient } from "../../../link/api";
import { deviceRecoverySteps, replacementSteps, type DeviceRecoverySteps, type ReplacementSteps } from "../../../link/pairing";
import { configCommands, type StationConfigRecord } from "../../../link/stationConfig";

export interface EnrollmentServices {
  readConfig: () => Promise<StationConfigRecord>;
  writeConfig: (record: StationConfigRecord) => Promise<void>;
  recoverySteps: DeviceRecoverySteps;
  replacementSteps: ReplacementSteps;
  serviceClient: (record: StationConfigRecord) => Pick<StationApiClient, "whoami">;
  onRosterPublished?: () => void;
  /** Runs `run` after `ms`; answers the cancel. Tests drive it by hand. */
  later: (ms: number, run: () => void) => () => void;
}

export const realLater = (ms: number, run: () => void): (() => void) => {
  const timer = setTimeout(run, ms);
  return () => clearTimeout(timer);
};

export function stationEnrollmentServices(): EnrollmentServices {
  const config = configCommands();
  return {
    readConfig: config.readConfig,
    writeConfig: config.writeConfig,
    recoverySteps: deviceRecoverySteps,
    replacementSteps,
    serviceClient: (record) => createStationApiClient(record),
    later: realLater,
  };
}
