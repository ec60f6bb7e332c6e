// The sync engine as the root and the floor see it: its published state,
// its controls and what it is made from, with the absent form a station
// without an engine runs on.
import type { StationApiClient } from "../api";
import type { CredentialGeneration, CredentialRejectedEvent } from "../credentialGeneration";
import type { StationDb } from "../../store/station-db";
import type { ScanTurn } from "./scanGap";
import type { SyncState } from "./state";

// One published record: the one the station shell reads from the database.
export type { SyncState };

export interface SyncEngine {
  getState(): SyncState;
  subscribe(listener: (state: SyncState) => void): () => void;
  nudge(): void;
  stop(): void;
  // Held by the floor while a label print blocks; an engine without them is never paused.
  pause?(): void;
  pauseAndWaitForIdle?(): Promise<void>;
  resume?(): void;
  /** Asks for a new check of every closed box of the shift and wakes the engine. */
  requestFullShiftAudit?(shiftId: string): Promise<void>;
  /** Wakes the engine and resolves once it is idle. */
  reconcileNow?(): Promise<void>;
  /** Watches that shift's progress (none: no shift); the state then carries it. */
  watchShiftProgress?(shiftId: string | null): void;
  /** A scan came in: the engine's writes wait from now until its verdict (`end`). */
  scanDue?(): ScanTurn;
}

export interface SyncEngineInputs {
  db: StationDb;
  client: StationApiClient;
  machineId: string;
  generation: CredentialGeneration;
  onCredentialRejected: (event: CredentialRejectedEvent) => void;
}

export type CreateSyncEngine = (inputs: SyncEngineInputs) => SyncEngine | null;

export const idleSyncState: SyncState = Object.freeze({ pending: 0, lastSuccessAt: null, stuck: false, conflicts: 0, serialsLeft: 0, shiftProgress: null });

