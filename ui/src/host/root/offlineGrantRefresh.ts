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

/** The context of one run, or null when the version cannot be read or the run is no longer live. */
async function runContext(inputs: OfflineGrantRefreshInputs, live: () => boolean): Promise<OfflineGrantContext | null> {
  let version: string;
  try {
    version = await inputs.readVersion();
  } catch {
    return null;
  }
  if (!live()) return null;
  return {
    db: inputs.db,
    client: inputs.client,
    configuredOrigin: normalizeStationOrigin(inputs.serverUrl),
    generation: inputs.generation,
    expectedDevice: { tenantId: inputs.tenantId, deviceId: inputs.deviceId, kind: "station" },
    clientBuild: `station:${version}`,
  };
}

export async function runOfflineGrantRefresh(steps: OfflineGrantSteps, inputs: OfflineGrantRefreshInputs): Promise<void> {
  const live = () => inputs.isRunning() && isGenerationActive(inputs.generation);
  const context = await runContext(inputs, live);
  if (context === null) return;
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

/**
 * Only the configuration step: the answer carries the server's time, which
 * moves a waiting new device's boundary on. Its failure reaches the caller.
 */
export async function runOfflineGrantConfiguration(steps: OfflineGrantSteps, inputs: OfflineGrantRefreshInputs): Promise<void> {
  const live = () => inputs.isRunning() && isGenerationActive(inputs.generation);
  const context = await runContext(inputs, live);
  if (context !== null) await steps.installOfflineGrantConfiguration(context);
}
