// The one sync engine of the application: made again whenever its inputs
// change (database, server client, machine id, credential generation,
// rejection handler), nudged every 15 s, and paused across engine changes
// while a label print blocks the floor. The application root holds it
// through `useSyncEngine`.
import { useEffect, useMemo, useState } from "react";
import type { CredentialGeneration, CredentialRejectedEvent } from "../credentialGeneration";
import { createSyncEngine, SYNC_NUDGE_INTERVAL_MS, type SyncEngine, type SyncEngineOptions } from "./engine";
import { createScanGap, type ScanGap, type ScanTurn } from "./scanGap";
import { INITIAL_SYNC_STATE, type SyncState } from "./state";

export interface SyncEngineInputs {
  exec: SyncEngineOptions["exec"];
  client: SyncEngineOptions["client"];
  machineId: string;
  credentialGeneration?: CredentialGeneration;
  onCredentialRejected?: (event: CredentialRejectedEvent) => void;
  now?: () => number;
}

export const SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT = "Station sync engine unavailable for box audit intent";

export interface SyncEngineHolder {
  /** Takes the current inputs; an engine is made anew only when one of them changed. Null: no engine. */
  use(inputs: SyncEngineInputs | null): void;
  nudge(): void;
  pause(): void;
  pauseAndWaitForIdle(): Promise<void>;
  resume(): void;
  reconcileNow(): Promise<void>;
  /** Fails with `SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT` when no engine exists. */
  requestFullShiftAudit(shiftId: string): Promise<void>;
  /** Watches that shift's progress, in this engine and every later one. */
  watchShiftProgress(shiftId: string | null): void;
  /** The engine in use, if any. */
  current(): SyncEngine | null;
  /** Stops the engine and its nudges; a later `use` starts again. */
  close(): void;
  /** A scan came in: the engines' writes wait until its verdict (`end`). */
  scanDue(): ScanTurn;
}

const sameInputs = (a: SyncEngineInputs | null, b: SyncEngineInputs | null): boolean =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.exec === b.exec &&
    a.client === b.client &&
    a.machineId === b.machineId &&
    a.credentialGeneration === b.credentialGeneration &&
    a.onCredentialRejected === b.onCredentialRejected);

export function createSyncEngineHolder(onState: (state: SyncState) => void, gap: ScanGap = createScanGap()): SyncEngineHolder {
  let inputs: SyncEngineInputs | null = null;
  let engine: SyncEngine | null = null;
  let interval: ReturnType<typeof setInterval> | null = null;
  let paused = false;
  let watched: string | null = null;
  // One scan stream (`gap`) for every engine of the holder: a scan due when
  // the engine changes holds the next engine's writes too.

  const drop = () => {
    if (interval !== null) clearInterval(interval);
    interval = null;
    engine?.stop();
    engine = null;
  };

  return {
    use(next) {
      if (sameInputs(inputs, next)) return;
      drop();
      inputs = next;
      if (!next) return;
      const made = createSyncEngine({ ...next, onState, scanGap: gap });
      engine = made;
      if (watched !== null) made.watchShiftProgress(watched);
      if (paused) made.pause();
      else made.nudge();
      interval = setInterval(() => made.nudge(), SYNC_NUDGE_INTERVAL_MS);
    },
    nudge: () => engine?.nudge(),
    pause() {
      paused = true;
      engine?.pause();
    },
    async pauseAndWaitForIdle() {
      paused = true;
      await engine?.pauseAndWaitForIdle();
    },
    resume() {
      paused = false;
      engine?.resume();
    },
    async reconcileNow() {
      await engine?.reconcileNow();
    },
    async requestFullShiftAudit(shiftId) {
      if (!engine) throw new Error(SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT);
      await engine.requestFullShiftAudit(shiftId);
    },
    watchShiftProgress(shiftId) {
      watched = shiftId;
      engine?.watchShiftProgress(shiftId);
    },
    current: () => engine,
    close() {
      drop();
      inputs = null;
    },
    scanDue: () => gap.scanDue(),
  };
}

/** The application root's hook: the holder and the latest published state. */
export function useSyncEngine(inputs: SyncEngineInputs | null): { state: SyncState; sync: SyncEngineHolder } {
  const [state, setState] = useState<SyncState>(INITIAL_SYNC_STATE);
  const sync = useMemo(() => createSyncEngineHolder(setState), []);
  const { exec, client, machineId, credentialGeneration, onCredentialRejected, now } = inputs ?? {};
  useEffect(() => {
    sync.use(exec && client && machineId !== undefined ? { exec, client, machineId, credentialGeneration, onCredentialRejected, now } : null);
    // `now` is read when an engine is made; a new clock alone makes none.
  }, [sync, exec, client, machineId, credentialGeneration, onCredentialRejected]);
  useEffect(() => () => sync.close(), [sync]);
  return { state, sync };
}
