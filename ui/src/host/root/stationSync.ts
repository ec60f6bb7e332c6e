// The station's sync engine behind the root's service port: one engine per
// set of inputs (the root makes a new one when they change), nudged every
// 15 s by its holder, with the pause and resume the floor uses while a
// label print blocks.
import { createSyncEngineHolder } from "../../link/sync";
import { idleSyncState, type CreateSyncEngine, type SyncEngine, type SyncState } from "./servicePorts";

export const createStationSyncEngine: CreateSyncEngine = (inputs) => {
  const listeners = new Set<(state: SyncState) => void>();
  let state: SyncState = idleSyncState;
  const holder = createSyncEngineHolder((published) => {
    state = {
      pending: published.pending,
      lastSuccessAt: published.lastSuccessAt,
      stuck: published.stuck,
      conflicts: published.conflicts,
      serialsLeft: published.serialsLeft,
      shiftProgress: published.shiftProgress,
    };
    for (const listener of listeners) listener(state);
  });
  holder.use({
    exec: inputs.db,
    client: inputs.client,
    machineId: inputs.machineId,
    credentialGeneration: inputs.generation,
    onCredentialRejected: inputs.onCredentialRejected,
  });
  const engine: SyncEngine = {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    nudge: () => holder.nudge(),
    pause: () => holder.pause(),
    pauseAndWaitForIdle: () => holder.pauseAndWaitForIdle(),
    resume: () => holder.resume(),
    requestFullShiftAudit: (shiftId) => holder.requestFullShiftAudit(shiftId),
    reconcileNow: () => holder.reconcileNow(),
    watchShiftProgress: (shiftId) => holder.watchShiftProgress(shiftId),
    stop: () => holder.close(),
    scanDue: () => holder.scanDue(),
  };
  return engine;
};
