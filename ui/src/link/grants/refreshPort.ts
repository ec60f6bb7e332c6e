// The offline-grant steps as the root's grant refresh runs them, and what
// each step is given.
import type { StationApiClient } from "../api";
import type { CredentialGeneration } from "../credentialGeneration";
import type { StationDb } from "../../store/station-db";

export interface OfflineGrantContext {
  db: StationDb;
  client: StationApiClient;
  configuredOrigin: string;
  generation: CredentialGeneration;
  expectedDevice: { tenantId: string; deviceId: string; kind: "station" };
  clientBuild: string;
}

export interface OfflineGrantSteps {
  buildReadinessIntent(context: OfflineGrantContext): Promise<unknown | null>;
  sendOfflineGrantReadiness(context: OfflineGrantContext, intent?: unknown): Promise<void>;
  installOfflineGrantConfiguration(context: OfflineGrantContext): Promise<void>;
  hasInstalledDeviceGrant(context: OfflineGrantContext): Promise<boolean>;
  requestOfflineGrants(context: OfflineGrantContext): Promise<{ status: string }>;
}
