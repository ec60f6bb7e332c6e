// Everything the application root is made with. The station builds it once
// from the real modules (`productionDeps`); tests build it from the same
// modules or with a stand-in at the edge.
import type { HardwareBridge } from "../../devices/hardware";
import type { SoundSettings } from "../../devices/sound";
import type { ApiClientOptions, StationApiClient } from "../../link/api";
import type { StationDb } from "../../store/station-db";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { RosterSyncResult } from "../../link/signIn/rosterRefresh";
import type { ConfigCommands, StationConfigRecord } from "../../link/stationConfig";
import type { WindowModeController } from "../windowMode";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { RecoveryPort } from "./recoveryPort";
import type { CreateSyncEngine, LegacyIdentityPort, OfflineGrantSteps, ReadReconciliationIssues } from "./servicePorts";
import type { RootScreens } from "./slots";
import type { StationUpdaterPort } from "../../updater/port";
import type { Log } from "./startup";

export interface RootDeps {
  db: StationDb;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  windowMode: WindowModeController;
  hardwareBridge: HardwareBridge;
  config: ConfigCommands;
  readSound: (db: StationDb) => Promise<SoundSettings>;
  readHardware: (db: StationDb) => Promise<HardwareConfig>;
  applyMigrations: (db: StationDb) => Promise<void>;
  createApiClient: (record: StationConfigRecord, options?: ApiClientOptions) => StationApiClient;
  createRosterRefresh: (client: StationApiClient, db: StationDb, generation: CredentialGeneration) => () => Promise<RosterSyncResult>;
  recovery: RecoveryPort;
  createSyncEngine: CreateSyncEngine;
  offlineGrants: OfflineGrantSteps | null;
  readReconciliationIssues: ReadReconciliationIssues;
  /** The native updater; none for a station built without one (tests of other parts). */
  updater: StationUpdaterPort | null;
  legacyIdentity: LegacyIdentityPort | null;
  screens: RootScreens;
  /** The floor's credential reset offered by the setup screen; the root's own unless given. */
  resetCredentialFromSetup?: () => Promise<void>;
  defaultServerOrigin: string;
  /** The window the root listens on: online, offline, activity, wedge keys. */
  window: Window;
  log: Log;
}
