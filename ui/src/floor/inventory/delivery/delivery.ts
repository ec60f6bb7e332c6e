// The delivery loop of one open inventory: pinned batches of queued events
// to the server (through the evidence route when they were decided under
// offline grants), their answers stored as receipts, retries that double
// their delay, and a published state for the screen. One drain at a time;
// pause, resume and stop start a new generation, so work begun by an older
// one is dropped.
import { apiPath, type StationApiClient } from "../../../link/api";
import {
  acquireCommitLease,
  createCredentialGeneration,
  generationOwnership,
  isGenerationActive,
  type CredentialGeneration,
} from "../../../link/credentialGeneration";
import { deliverPinnedEvidence, evidenceOwnerTransaction, isGenerationRecoveryOwner } from "../../../link/evidence";
import type { StationDb } from "../../../store/station-db";
import { storeInventoryAnswer, type AnswerWriter } from "./answer";
import { progressPath, storeInventoryProgressPage } from "./progressPoll";
import type { InventoryProgressPage } from "../protocol/records";
import { pendingInventoryEvents, pinInventoryBatch, readInventoryTerminal, type PinnedBatch } from "./syncPin";

export const INVENTORY_SYNC_RETRY_INITIAL_MS = 2_000;
export const INVENTORY_SYNC_RETRY_MAX_MS = 60_000;
export const INVENTORY_SYNC_FAILED = "inventory sync failed";

export const evidenceBatchPath = (inventoryId: string) => apiPath`/station/grants/v1/evidence/inventories/${inventoryId}/event-batches`;
export const plainBatchPath = (inventoryId: string) => apiPath`/station/inventories/${inventoryId}/event-batches`;
export const evidenceBatchKey = (inventoryId: string, snapshotId: string, batchId: string) =>
  `inventory-event-batch:${inventoryId}:${snapshotId}:${batchId}`;

export interface InventorySyncState {
  pendingEventCount: number;
  draining: boolean;
  lastSuccessAt: number | null;
  lastError: string | null;
}

/** Runs `work` after `ms`; answers a cancel. Tests drive it by hand. */
export type RetryScheduler = (work: () => void, ms: number) => () => void;

const timeoutScheduler: RetryScheduler = (work, ms) => {
  const timer = setTimeout(work, ms);
  return () => clearTimeout(timer);
};

export interface InventorySyncOptions {
  db: StationDb;
  client: Pick<StationApiClient, "post" | "get"> | null;
  inventoryId: string;
  snapshotId: string;
  onState: (state: InventorySyncState) => void;
  /** The floor-task pointer's JSON text; read from `station_meta` when absent. */
  pointerValue?: string;
  credentialGeneration?: CredentialGeneration;
  /** Milliseconds since the epoch. */
  now?: () => number;
  schedule?: RetryScheduler;
  /** False: a failure waits for the next nudge instead of a retry. */
  retries?: boolean;
  newBatchId?: () => string;
  /** Each stored progress page. */
  onProgress?: (page: InventoryProgressPage) => void;
}

/** What one progress poll did: a page stored, skipped (nothing asked), or the failure's text. */
export type ProgressPollOutcome = { outcome: "stored"; page: InventoryProgressPage } | { outcome: "skipped" } | { outcome: "failed"; error: string };

export interface InventorySync {
  nudge(): void;
  /** Asks for the next progress page and stores it; one poll at a time (a second call joins the running one). */
  pollProgress(): Promise<ProgressPollOutcome>;
  pause(): void;
  resume(): void;
  stop(): void;
  /** Completes when no drain (and no progress poll) is running. */
  idle(): Promise<void>;
}

// The loop's generation retired, or the credential lost its lease: the drain ends quietly.
class Retired extends Error {}

const messageOf = (error: unknown): string =>
  error instanceof Error && error.message !== "" ? error.message : typeof error === "string" && error !== "" ? error : INVENTORY_SYNC_FAILED;

export function createInventorySync(options: InventorySyncOptions): InventorySync {
  const { db, inventoryId, snapshotId } = options;
  const generation = options.credentialGeneration ?? createCredentialGeneration();
  const now = options.now ?? Date.now;
  const schedule = options.schedule ?? timeoutScheduler;
  const retries = options.retries ?? true;

  let stopped = false;
  let paused = false;
  let loopGeneration = 0;
  let draining: Promise<void> | null = null;
  let again = false;
  let cancelRetry: (() => void) | null = null;
  let retryDelay = INVENTORY_SYNC_RETRY_INITIAL_MS;
  let lastSuccessAt: number | null = null;
  let lastError: string | null = null;
  let pendingEventCount = 0;
  let polling: Promise<ProgressPollOutcome> | null = null;

  const live = () => !stopped && !paused;

  async function underLease<T>(work: () => Promise<T>): Promise<T> {
    const lease = acquireCommitLease(generation);
    if (!lease) throw new Retired();
    try {
      return await work();
    } finally {
      lease.release();
    }
  }

  async function mayContinue(current: () => boolean): Promise<boolean> {
    return current() && isGenerationActive(generation) && (await isGenerationRecoveryOwner(db, generation));
  }

  async function send(pinned: PinnedBatch): Promise<unknown> {
    const { request } = pinned.pin;
    if (options.client === null) throw new Error(INVENTORY_SYNC_FAILED);
    if (pinned.evidence === null) return options.client.post(plainBatchPath(inventoryId), request);
    return deliverPinnedEvidence({
      exec: db,
      client: options.client,
      generation,
      key: evidenceBatchKey(inventoryId, snapshotId, request.batchId),
      path: evidenceBatchPath(inventoryId),
      batchId: request.batchId,
      payload: request as unknown as Record<string, unknown>,
      links: pinned.evidence.evidenceLinks,
      checkpoint: pinned.pinValue,
    });
  }

  async function store(pinned: PinnedBatch, answer: unknown): Promise<void> {
    await underLease(async () => {
      const writer: AnswerWriter = pinned.evidence === null ? db : await evidenceOwnerTransaction(db, generation);
      await storeInventoryAnswer(writer, inventoryId, pinned, answer);
    });
  }

  // One batch: pinned, sent, answered and stored. False when nothing was sent.
  async function deliverOne(current: () => boolean): Promise<boolean> {
    if (!(await mayContinue(current))) return false;
    const pinned = await underLease(() => pinInventoryBatch(db, (statements) => db.atomic(statements), inventoryId, snapshotId, options.newBatchId));
    if (pinned === null) {
      lastError = null;
      return false;
    }
    const answer = await send(pinned);
    if (!(await mayContinue(current))) return false;
    await store(pinned, answer);
    lastSuccessAt = now();
    lastError = null;
    retryDelay = INVENTORY_SYNC_RETRY_INITIAL_MS;
    return true;
  }

  function scheduleRetry(): void {
    if (!retries || !live() || cancelRetry !== null) return;
    const delay = retryDelay;
    retryDelay = Math.min(retryDelay * 2, INVENTORY_SYNC_RETRY_MAX_MS);
    cancelRetry = schedule(() => {
      cancelRetry = null;
      nudge();
    }, delay);
  }

  async function drain(): Promise<void> {
    const started = loopGeneration;
    const current = () => live() && loopGeneration === started;
    try {
      while (await deliverOne(current));
    } catch (error) {
      if (!(error instanceof Retired) && current()) {
        lastError = messageOf(error);
        scheduleRetry();
      }
    }
  }

  async function publish(busy: boolean): Promise<void> {
    try {
      pendingEventCount = await pendingInventoryEvents(db, inventoryId, snapshotId);
    } catch {
      // the last count stands
    }
    try {
      options.onState({ pendingEventCount, draining: busy, lastSuccessAt, lastError });
    } catch (error) {
      console.error("station: inventory sync state publish failed", error);
    }
  }

  async function cycle(): Promise<void> {
    await publish(true);
    await drain();
    await publish(false);
  }

  function start(): void {
    draining = cycle().finally(() => {
      draining = null;
      const more = again;
      again = false;
      if (more && live() && cancelRetry === null) start();
    });
  }

  function nudge(): void {
    if (!live() || cancelRetry !== null) return;
    if (draining) again = true;
    else start();
  }

  async function pollOnce(): Promise<ProgressPollOutcome> {
    const started = loopGeneration;
    const current = () => live() && loopGeneration === started && isGenerationActive(generation);
    const client = options.client;
    if (!current() || client === null || !(await isGenerationRecoveryOwner(db, generation))) return { outcome: "skipped" };
    try {
      const asked = await readInventoryTerminal(db, inventoryId, snapshotId);
      if (asked === null) return { outcome: "skipped" };
      const answer = await client.get(progressPath(inventoryId, asked.progressCursor));
      if (!current()) return { outcome: "skipped" };
      const page = await underLease(async () =>
        storeInventoryProgressPage({
          db,
          inventoryId,
          snapshotId,
          asked,
          page: answer,
          currentOwnership: await generationOwnership(generation),
          pointerValue: options.pointerValue,
          current,
        }),
      );
      options.onProgress?.(page);
      return { outcome: "stored", page };
    } catch (error) {
      if (error instanceof Retired) return { outcome: "skipped" };
      return { outcome: "failed", error: messageOf(error) };
    }
  }

  function pollProgress(): Promise<ProgressPollOutcome> {
    polling ??= pollOnce().finally(() => {
      polling = null;
    });
    return polling;
  }

  function retire(): void {
    loopGeneration += 1;
    again = false;
    cancelRetry?.();
    cancelRetry = null;
  }

  return {
    nudge,
    pollProgress,
    pause() {
      paused = true;
      retire();
    },
    resume() {
      stopped = false;
      paused = false;
      loopGeneration += 1;
      nudge();
    },
    stop() {
      stopped = true;
      retire();
    },
    async idle() {
      while (draining || polling) {
        await draining;
        await polling;
      }
    },
  };
}
