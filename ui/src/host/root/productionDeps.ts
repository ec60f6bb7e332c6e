// The root as the station runs it: the real bridge, database, devices and
// server client; the services not built yet in their absent form; the
// pairing and sign-in screens, and the placeholders in the slots other
// modules will fill.
import { invoke } from "../../bridge";
import { hardwareBridge } from "../../devices/hardware";
import { readSoundSettings } from "../../devices/sound";
import { createStationApiClient } from "../../link/api";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { readHardwareConfig } from "../hardwareConfig";
import { createRosterRefresh } from "../rosterRefresh";
import { defaultServerOrigin } from "../serverSettings";
import { configCommands } from "../stationConfig";
import { createWindowModeController } from "../windowMode";
import type { RootDeps } from "./deps";
import { createShiftClosePort } from "../../floor/close";
import { createFloorScreen } from "../../floor/orchestration/FloorScreen";
import { stationScreens } from "../screens/slots";
import { placeholderScreens } from "./placeholders";
import { recoveryStoreAbsent } from "./recoveryPort";
import { countBoxReconciliationIssues } from "../../floor/reconciliation";
import { createStationSyncEngine } from "./stationSync";
import { createStationUpdaterPort } from "../../updater/port";

export function productionDeps(): RootDeps {
  const db = createStationDb();
  return {
    db,
    invoke: (command, args) => invoke(command, args),
    windowMode: createWindowModeController({ dev: false }),
    hardwareBridge,
    config: configCommands(),
    readSound: readSoundSettings,
    readHardware: readHardwareConfig,
    applyMigrations: (db) => applyMigrations(db),
    createApiClient: createStationApiClient,
    createRosterRefresh: (client, db, generation) => createRosterRefresh(client, db, generation),
    recovery: recoveryStoreAbsent,
    createSyncEngine: createStationSyncEngine,
    // Installing grants turns the floor's scans and closes to their
    // grant-guarded paths, which the work screen does not have yet: a station
    // with installed grants would refuse every plain scan. The refresh steps
    // (link/grants/refreshSteps) are joined here together with those paths.
    offlineGrants: null,
    readReconciliationIssues: countBoxReconciliationIssues,
    updater: createStationUpdaterPort(),
    legacyIdentity: null,
    screens: stationScreens(db, { ...placeholderScreens, Floor: createFloorScreen({ shiftClose: createShiftClosePort(db) }) }),
    defaultServerOrigin,
    window,
    log: (message, error) => (error === undefined ? console.error(message) : console.error(message, error)),
  };
}
