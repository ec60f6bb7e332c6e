// The repeated server work of the root: the heartbeat every minute, the
// roster refresh once per bound client, and the offline grant refresh at
// once, every six hours and on every `online` event; a cancelled device
// replacement starts it and its six hours again. Each stops when the client
// or generation it runs for is replaced; failures are ignored.
import { useEffect, useRef } from "react";
import type { StationApiClient } from "../../link/api";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { RosterSyncResult } from "../../link/signIn/rosterRefresh";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { RootDeps } from "./deps";
import { OFFLINE_GRANT_REFRESH_MS, runOfflineGrantConfiguration, runOfflineGrantRefresh, type OfflineGrantRefreshInputs } from "./offlineGrantRefresh";

export const HEARTBEAT_MS = 60_000;

export interface ServerTimerInputs {
  record: StationConfigRecord | null;
  boundClient: StationApiClient | null;
  generation: CredentialGeneration | null;
  rosterRefresh: (() => Promise<RosterSyncResult>) | null;
  /** Raised on every `online` event: the grant refresh runs again. */
  grantRefreshTrigger: number;
  /** Raised whenever a device replacement is cancelled: the grant refresh runs again and its interval starts over. */
  grantRefreshRestart: number;
}

type GrantInputs = Pick<ServerTimerInputs, "record" | "boundClient" | "generation">;

function refreshInputs(deps: RootDeps, inputs: GrantInputs, isRunning: () => boolean): OfflineGrantRefreshInputs | null {
  const { boundClient, generation, record } = inputs;
  if (!boundClient || !generation || !record?.tenantId || !record.deviceId || !record.serverUrl) return null;
  return {
    db: deps.db,
    client: boundClient,
    generation,
    tenantId: record.tenantId,
    deviceId: record.deviceId,
    serverUrl: record.serverUrl,
    readVersion: () => deps.invoke("plugin:app|version").then(String),
    isRunning,
  };
}

/** The grant configuration step alone, for the current key; nothing without the refresh's inputs. */
export async function refreshGrantConfiguration(deps: RootDeps, inputs: GrantInputs): Promise<void> {
  const steps = deps.offlineGrants;
  const run = refreshInputs(deps, inputs, () => true);
  if (steps && run) await runOfflineGrantConfiguration(steps, run);
}

export function useServerTimers(deps: RootDeps, inputs: ServerTimerInputs): void {
  const { boundClient, generation, rosterRefresh, record, grantRefreshTrigger, grantRefreshRestart } = inputs;

  useEffect(() => {
    if (!boundClient) return;
    const beat = () => void boundClient.whoami().catch(() => undefined);
    beat();
    const timer = setInterval(beat, HEARTBEAT_MS);
    return () => clearInterval(timer);
  }, [boundClient]);

  useEffect(() => {
    if (rosterRefresh) void rosterRefresh().catch(() => undefined);
  }, [rosterRefresh]);

  const tenantId = record?.tenantId;
  const deviceId = record?.deviceId;
  const serverUrl = record?.serverUrl;
  const grantsRun = useRef<{ run: () => void } | null>(null);
  useEffect(() => {
    const steps = deps.offlineGrants;
    let running = true;
    const refresh = refreshInputs(deps, { boundClient, generation, record: { machineId: "", tenantId, deviceId, serverUrl } }, () => running);
    if (!steps || !refresh) return;
    const run = () => void runOfflineGrantRefresh(steps, refresh);
    grantsRun.current = { run };
    const timer = setInterval(run, OFFLINE_GRANT_REFRESH_MS);
    return () => {
      running = false;
      grantsRun.current = null;
      clearInterval(timer);
    };
  }, [deps, boundClient, generation, tenantId, deviceId, serverUrl, grantRefreshRestart]);

  // At once when the refresh is (re)made, and again on each trigger.
  useEffect(() => {
    grantsRun.current?.run();
  }, [grantRefreshTrigger, grantRefreshRestart, deps, boundClient, generation, tenantId, deviceId, serverUrl]);
}
