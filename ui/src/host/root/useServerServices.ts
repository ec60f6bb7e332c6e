// The services bound to the enrolled key, made again whenever what they
// were made for changes: the credential generation, the plain and bound
// clients, the roster refresh and the sync engine. Reports that arrive for
// a generation that is no longer the current one are dropped.
import { useEffect, useMemo, useRef, useState } from "react";
import type { StationApiClient } from "../../link/api";
import { createCredentialGeneration, type CredentialGeneration, type CredentialRejectedEvent } from "../../link/credentialGeneration";
import type { RosterSyncResult } from "../../link/signIn/rosterRefresh";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { ServerReachability } from "../shell";
import type { RootDeps } from "./deps";
import { generationKey, isOwnerActive, legacyIdentityOrigin } from "./derived";
import type { RecoveryState } from "./recoveryPort";
import { idleSyncState, type SyncEngine, type SyncState } from "./servicePorts";

export interface ServerServices {
  generation: CredentialGeneration | null;
  boundClient: StationApiClient | null;
  plainClient: StationApiClient | null;
  rosterRefresh: (() => Promise<RosterSyncResult>) | null;
  syncEngine: SyncEngine | null;
  syncState: SyncState;
}

export interface ServerServiceInputs {
  record: StationConfigRecord | null;
  recovery: RecoveryState | null;
  credentialRecoveryRunning: boolean;
  setReachability: (state: ServerReachability) => void;
  onCredentialRejected: (event: CredentialRejectedEvent) => void;
}

export function useServerServices(deps: RootDeps, inputs: ServerServiceInputs): ServerServices {
  const { record, recovery, credentialRecoveryRunning } = inputs;
  const ownerActive = isOwnerActive(record, recovery);
  const key = generationKey(record, ownerActive);
  const rejected = useRef(inputs.onCredentialRejected);
  rejected.current = inputs.onCredentialRejected;
  const reach = useRef(inputs.setReachability);
  reach.current = inputs.setReachability;

  const generation = useMemo(() => {
    if (key === null || !record) return null;
    const owner = { machineId: record.machineId, deviceId: record.deviceId!, tenantId: record.tenantId!, serverUrl: record.serverUrl! };
    return createCredentialGeneration(record.apiKey, (g) => deps.recovery.beginRecoverySealing(deps.db, owner, g));
  }, [key, deps]);
  const current = useRef(generation);
  current.current = generation;

  const boundClient = useMemo(() => {
    if (!generation || credentialRecoveryRunning || !record) return null;
    const mine = generation;
    return deps.createApiClient(record, {
      onReachabilityChange: (state) => {
        if (current.current === mine) reach.current(state);
      },
      credentialBoundary: { machineId: record.machineId, generation: mine, onCredentialRejected: (event) => rejected.current(event) },
    });
  }, [generation, credentialRecoveryRunning, deps]);

  const legacyOrigin = legacyIdentityOrigin(record, deps.defaultServerOrigin);
  const plainKey = record?.apiKey ? JSON.stringify([record.apiKey, record.deviceId, record.serverUrl, legacyOrigin]) : null;
  const plainClient = useMemo(() => {
    if (!record?.apiKey) return null;
    if (record.deviceId) return record.serverUrl ? deps.createApiClient(record) : null;
    return legacyOrigin ? deps.createApiClient({ ...record, serverUrl: legacyOrigin }) : null;
  }, [plainKey, deps]);

  const rosterRefresh = useMemo(
    () => (boundClient && generation ? deps.createRosterRefresh(boundClient, deps.db, generation) : null),
    [boundClient, generation, deps],
  );

  const [syncEngine, setSyncEngine] = useState<SyncEngine | null>(null);
  const [syncState, setSyncState] = useState<SyncState>(idleSyncState);
  useEffect(() => {
    if (!boundClient || !generation || !record) return;
    const engine = deps.createSyncEngine({
      db: deps.db,
      client: boundClient,
      machineId: record.machineId,
      generation,
      onCredentialRejected: (event) => rejected.current(event),
    });
    if (!engine) return;
    setSyncEngine(engine);
    setSyncState(engine.getState());
    const unsubscribe = engine.subscribe(setSyncState);
    return () => {
      unsubscribe();
      engine.stop();
      setSyncEngine(null);
      setSyncState(idleSyncState);
    };
  }, [boundClient, generation, deps]);

  return { generation, boundClient, plainClient, rosterRefresh, syncEngine, syncState };
}
