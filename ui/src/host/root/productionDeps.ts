// The root as the station runs it: the real bridge, database, devices,
// server client, sync engine, updater and offline grant refresh, and the
// station's own screens in every slot (the floor's loaded after sign-in).
import { invoke } from "../../bridge";
import { hardwareBridge } from "../../devices/hardware";
import { readSoundSettings } from "../../devices/sound";
import { createStationApiClient } from "../../link/api";
import { offlineGrantRefreshSteps } from "../../link/grants/refreshSteps";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { readHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { createRosterRefresh } from "../../link/signIn/rosterRefresh";
import { defaultServerOrigin } from "../serverSettings";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../windowMode";
import type { RootDeps } from "./deps";
import { floorChunk, stationFloorFactory } from "./floorChunk";
import { stationScreens } from "../screens/slots";
import { deviceRecoveryPort } from "./recoveryPort";
import { sealLegacyCredential } from "../../link/recovery";
import { countBoxReconciliationIssues } from "../../floor/reconciliation";
import { createStationSyncEngine } from "./stationSync";
import { createStationUpdaterPort } from "../../updater/port";

export function productionDeps(): RootDeps {
  const db = createStationDb();
  const config = configCommands();
  const floor = floorChunk(stationFloorFactory(db));
  return {
    db,
    invoke: (command, args) => invoke(command, args),
    windowMode: createWindowModeController({ dev: false }),
    hardwareBridge,
    config,
    readSound: readSoundSettings,
    readHardware: readHardwareConfig,
    applyMigrations: (db) => applyMigrations(db),
    createApiClient: createStationApiClient,
    createRosterRefresh: (client, db, generation) => createRosterRefresh(client, db, generation),
    recovery: deviceRecoveryPort(config),
    createSyncEngine: createStationSyncEngine,
    offlineGrants: offlineGrantRefreshSteps(),
    readReconciliationIssues: countBoxReconciliationIssues,
    updater: createStationUpdaterPort(),
    legacyIdentity: { sealLegacyCredential },
    screens: stationScreens(db, { Floor: floor.Floor }, { preloadFloor: floor.preload }),
    defaultServerOrigin,
    window,
    log: (message, error) => (error === undefined ? console.error(message) : console.error(message, error)),
  };
}
