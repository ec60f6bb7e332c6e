// One run of the offline grant refresh: report readiness, install the
// server's grant configuration, ask for grants when none is installed and
// report readiness again. It stops as soon as the run was stopped or the key
// it runs for is no longer the active one; failures end the run quietly and
// the next tick or `online` event tries again.
import { normalizeStationOrigin, type StationApiClient } from "../../link/api";
import { isGenerationActive, type CredentialGeneration } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { OfflineGrantContext, OfflineGrantSteps } from "./servicePorts";

export const OFFLINE_GRANT_REFRESH_MS = 21_600_000;

export interface OfflineGrantRefreshInputs {
  db: StationDb;
  client: StationApiClient;
  generation: CredentialGeneration;
  tenantId: string;
  deviceId: string;
  serverUrl: string;
  readVersion: () => Promise<string>;
  isRunning: () => boolean;
}

export async function runOfflineGrantRefresh(steps: OfflineGrantSteps, inputs: OfflineGrantRefreshInputs): Promise<void> {
  const live = () => inputs.isRunning() && isGenerationActive(inputs.generation);
  let version: string;
  try {
    version = await inputs.readVersion();
  } catch {
    return;
  }
  if (!live()) return;
  const context: OfflineGrantContext = {
    db: inputs.db,
    client: inputs.client,
    configuredOrigin: normalizeStationOrigin(inputs.serverUrl),
    generation: inputs.generation,
    expectedDevice: { tenantId: inputs.tenantId, deviceId: inputs.deviceId, kind: "station" },
    clientBuild: `station:${version}`,
  };
  try {
    const intent = await steps.buildReadinessIntent(context);
    if (intent != null) await steps.sendOfflineGrantReadiness(context, intent);
    await steps.installOfflineGrantConfiguration(context);
    if (!(await steps.hasInstalledDeviceGrant(context))) {
      const requested = await steps.requestOfflineGrants(context);
      if (requested.status === "denied") return;
    }
    if (live()) await steps.sendOfflineGrantReadiness(context);
  } catch {
    // Ignored: the next run tries again.
  }
}
