// The repeated server work of the root: the heartbeat every minute, the
// roster refresh once per bound client, and the offline grant refresh at
// once, every six hours and on every `online` event. Each stops when the
// client or generation it runs for is replaced; failures are ignored.
import { useEffect, useRef } from "react";
import type { StationApiClient } from "../../link/api";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { RosterSyncResult } from "../../link/signIn/rosterRefresh";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { RootDeps } from "./deps";
import { OFFLINE_GRANT_REFRESH_MS, runOfflineGrantRefresh } from "./offlineGrantRefresh";

export const HEARTBEAT_MS = 60_000;

export interface ServerTimerInputs {
  record: StationConfigRecord | null;
  boundClient: StationApiClient | null;
  generation: CredentialGeneration | null;
  rosterRefresh: (() => Promise<RosterSyncResult>) | null;
  /** Raised on every `online` event and whenever a device replacement is cancelled. */
  grantRefreshTrigger: number;
}

export function useServerTimers(deps: RootDeps, inputs: ServerTimerInputs): void {
  const { boundClient, generation, rosterRefresh, record, grantRefreshTrigger } = inputs;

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
    if (!steps || !boundClient || !generation || !tenantId || !deviceId || !serverUrl) return;
    let running = true;
    const run = () =>
      void runOfflineGrantRefresh(steps, {
        db: deps.db,
        client: boundClient,
        generation,
        tenantId,
        deviceId,
        serverUrl,
        readVersion: () => deps.invoke("plugin:app|version").then(String),
        isRunning: () => running,
      });
    grantsRun.current = { run };
    const timer = setInterval(run, OFFLINE_GRANT_REFRESH_MS);
    return () => {
      running = false;
      grantsRun.current = null;
      clearInterval(timer);
    };
  }, [deps, boundClient, generation, tenantId, deviceId, serverUrl]);

  // At once when the refresh is (re)made, and again on each trigger.
  useEffect(() => {
    grantsRun.current?.run();
  }, [grantRefreshTrigger, deps, boundClient, generation, tenantId, deviceId, serverUrl]);
}
