// Delivery of the queued inventory events: up to 100 outbox rows are pinned
// as one batch in `station_meta` before they are sent, so a retry after any
// failure (a lost answer included) sends exactly the same batch id and
// digest, and the pin goes only when the server's answer is stored as a
// receipt. Failures retry with a doubling delay up to a minute.
import { acquireCommitLease, type CredentialGeneration } from "../../link/credentialGeneration";
import { apiPath, type StationApiClient } from "../../link/api";
import { readOriginalEvidenceGrants } from "../../link/evidence/links";
import { isGenerationRecoveryOwner } from "../../link/evidence/owner";
import type { StationDb } from "../../store/station-db";
import { checkInventoryBatchResponse } from "./checks";
import { inventoryBatchDigest } from "./digests";
import { parseInventoryEvent, parseInventoryEventBatch } from "./protocol";
import { batchPinKey, storeBatchAnswer, type BatchPin, type PinnedOutboxRow } from "./receipts";
import { inventoryLimits, type InventoryEvent, type InventoryEventBatch } from "./records";

export const PIN_INVALID = "inventory outbox pin is invalid";
export const PIN_PAYLOAD_CHANGED = "inventory outbox payload changed";
export const PIN_ROW_MISSING = "inventory outbox pinned row is missing";
export const SNAPSHOT_NOT_ACTIVE = "inventory outbox snapshot is not active";
export const TERMINAL_IDENTITY_MISSING = "inventory terminal identity is missing";
export const PAYLOAD_INVALID = "inventory outbox payload is invalid";
export const PIN_NOT_PERSISTED = "inventory outbox pin was not persisted";
export const SYNC_FAILED = "inventory sync failed";
// Events decided under offline grants go only on the evidence route, which
// this loop does not drive yet: they stay queued, and the loop says why.
export const EVIDENCE_DELIVERY_UNAVAILABLE = "inventory evidence delivery is not available";

export const FIRST_RETRY_MS = 2_000;
export const MAX_RETRY_MS = 60_000;

export interface InventorySyncState {
  pendingEventCount: number;
  draining: boolean;
  lastSuccessAt: number | null;
  lastError: string | null;
}

/** Runs `work` after `ms`; answers a cancel. Tests give a fake one. */
export type RetryScheduler = (work: () => void, ms: number) => () => void;

export interface InventorySyncOptions {
  generation?: CredentialGeneration | null;
  schedule?: RetryScheduler;
  now?: () => number;
  /** False: a failure is recorded and nothing is retried. */
  retries?: boolean;
}

export interface InventorySync {
  nudge(): void;
  pause(): void;
  resume(): void;
  stop(): void;
  idle(): Promise<void>;
}

interface Key {
  inventoryId: string;
  snapshotId: string;
}

interface OutboxRow {
  id: number;
  event_id: string;
  device_sequence: number;
  payload_json: string;
}

const fail = (text: string): never => {
  throw new Error(text);
};

async function terminalOf(db: StationDb, key: Key): Promise<{ deviceId: string; operatorId: string | null } | null> {
  // The station's own row: the one that holds the sequence its events carry.
  const rows = await db.all<{ device_id: string; operator_id: string | null }>(
    "SELECT device_id, operator_id FROM inventory_terminal_state WHERE inventory_id = ? AND snapshot_id = ? ORDER BY updated_at DESC LIMIT 1",
    [key.inventoryId, key.snapshotId],
  );
  return rows[0] ? { deviceId: rows[0].device_id, operatorId: rows[0].operator_id } : null;
}

async function pendingCount(db: StationDb, key: Key): Promise<number> {
  const rows = await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ?", [
    key.inventoryId,
    key.snapshotId,
  ]);
  return Number(rows[0]?.n ?? 0);
}

async function openBoxCount(db: StationDb, key: Key, deviceId: string): Promise<number> {
  const rows = await db.all<{ n: number }>(
    "SELECT COUNT(*) AS n FROM inventory_repack_boxes_mirror WHERE inventory_id = ? AND snapshot_id = ? AND owner_device_id = ? AND state = 'open'",
    [key.inventoryId, key.snapshotId, deviceId],
  );
  return Number(rows[0]?.n ?? 0);
}

function readPinText(text: string, key: Key): BatchPin {
  let pin: Partial<BatchPin>;
  try {
    pin = JSON.parse(text) as Partial<BatchPin>;
  } catch {
    return fail(PIN_INVALID);
  }
  if (pin === null || typeof pin !== "object" || Array.isArray(pin)) fail(PIN_INVALID);
  if ((pin.inventoryId !== undefined && pin.inventoryId !== key.inventoryId) || (pin.snapshotId !== undefined && pin.snapshotId !== key.snapshotId)) {
    fail(PIN_INVALID);
  }
  let request: InventoryEventBatch;
  try {
    request = parseInventoryEventBatch(pin.request);
  } catch {
    return fail(PIN_INVALID);
  }
  const rows = pin.outboxRows;
  if (
    !Array.isArray(rows) ||
    rows.length !== request.events.length ||
    !rows.every((r) => Number.isSafeInteger(r?.id) && r.id > 0 && typeof r.eventId === "string" && typeof r.payloadJson === "string")
  ) {
    fail(PIN_INVALID);
  }
  return { ...(pin as BatchPin), request };
}

// Every pinned row is still queued as pinned, or its event was answered already.
async function checkPinnedRows(db: StationDb, key: Key, rows: readonly PinnedOutboxRow[]): Promise<void> {
  for (const row of rows) {
    const held = await db.all<{ event_id: string; payload_json: string }>(
      "SELECT event_id, payload_json FROM inventory_outbox WHERE id = ? AND inventory_id = ? AND snapshot_id = ?",
      [row.id, key.inventoryId, key.snapshotId],
    );
    if (held[0]) {
      if (held[0].event_id !== row.eventId || held[0].payload_json !== row.payloadJson) fail(PIN_PAYLOAD_CHANGED);
      continue;
    }
    const answered = await db.all(
      "SELECT 1 FROM inventory_scan_events_mirror WHERE inventory_id = ? AND snapshot_id = ? AND event_id = ? AND authoritative_verdict IS NOT NULL",
      [key.inventoryId, key.snapshotId, row.eventId],
    );
    if (answered.length === 0) fail(PIN_ROW_MISSING);
  }
}

interface Pinned {
  pin: BatchPin;
  pinValue: string;
}

async function readPin(db: StationDb, key: Key): Promise<Pinned | null> {
  const rows = await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [batchPinKey(key.inventoryId, key.snapshotId)]);
  if (!rows[0]) return null;
  const pin = readPinText(rows[0].value, key);
  await checkPinnedRows(db, key, pin.outboxRows);
  return { pin, pinValue: rows[0].value };
}

const hasEvidence = async (db: StationDb, eventId: string): Promise<boolean> =>
  (await readOriginalEvidenceGrants(db, [{ eventId, pointer: "/events/0#inventory.scan.v1" }])).negotiated;

/** The batch to send: the pinned one, or up to 100 queued events pinned now; null when nothing is queued. */
export async function pinInventoryBatch(db: StationDb, key: Key): Promise<Pinned | null> {
  const existing = await readPin(db, key);
  if (existing !== null) return existing;
  const rows = await db.all<OutboxRow>(
    `SELECT id, event_id, device_sequence, payload_json FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ?
     ORDER BY device_sequence, id LIMIT ?`,
    [key.inventoryId, key.snapshotId, inventoryLimits.eventBatchSize],
  );
  if (rows.length === 0) return null;
  const active = await db.all("SELECT 1 FROM inventory_task_mirror WHERE inventory_id = ? AND active_snapshot_id = ? AND active_snapshot_revision = 1", [
    key.inventoryId,
    key.snapshotId,
  ]);
  if (active.length === 0) fail(SNAPSHOT_NOT_ACTIVE);
  const terminal = await terminalOf(db, key);
  if (terminal === null || terminal.operatorId === null) return fail(TERMINAL_IDENTITY_MISSING);

  const taken: OutboxRow[] = [];
  const events: InventoryEvent[] = [];
  let evidenceKind: boolean | null = null;
  for (const row of rows) {
    let event: InventoryEvent;
    try {
      event = parseInventoryEvent(JSON.parse(row.payload_json) as unknown);
    } catch {
      return fail(PAYLOAD_INVALID);
    }
    if (event.eventId !== row.event_id || event.deviceSequence !== Number(row.device_sequence)) fail(PIN_PAYLOAD_CHANGED);
    // Events with and without offline-grant evidence never share a batch.
    const withEvidence = await hasEvidence(db, event.eventId);
    if (evidenceKind === null) evidenceKind = withEvidence;
    else if (withEvidence !== evidenceKind) break;
    taken.push(row);
    events.push(event);
  }
  if (evidenceKind === true) fail(EVIDENCE_DELIVERY_UNAVAILABLE);
  const lastTaken = taken[taken.length - 1]!;
  const after = await db.all<{ n: number }>(
    `SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ? AND snapshot_id = ?
       AND (device_sequence > ? OR (device_sequence = ? AND id > ?))`,
    [key.inventoryId, key.snapshotId, lastTaken.device_sequence, lastTaken.device_sequence, lastTaken.id],
  );
  const payload = {
    snapshotId: key.snapshotId,
    snapshotRevision: 1 as const,
    sequenceCeiling: events[events.length - 1]!.deviceSequence,
    pendingEventCount: Number(after[0]?.n ?? 0),
    openBoxCount: await openBoxCount(db, key, terminal.deviceId),
    events,
  };
  const request = parseInventoryEventBatch({ batchId: crypto.randomUUID(), payloadDigest: inventoryBatchDigest(payload), ...payload });
  const pin: BatchPin = {
    inventoryId: key.inventoryId,
    snapshotId: key.snapshotId,
    deviceId: terminal.deviceId,
    request,
    outboxRows: taken.map((r) => ({ id: Number(r.id), eventId: r.event_id, payloadJson: r.payload_json })),
  };
  await db.run("INSERT OR IGNORE INTO station_meta (key, value) VALUES (?, ?)", [batchPinKey(key.inventoryId, key.snapshotId), JSON.stringify(pin)]);
  const stored = await readPin(db, key);
  if (stored === null) fail(PIN_NOT_PERSISTED);
  return stored;
}

/** Stores the server's answer to the pinned batch; its receipt removes the pin and the pinned rows. */
export async function storeInventoryAnswer(db: StationDb, key: Key, pinned: Pinned, value: unknown): Promise<void> {
  const answer = checkInventoryBatchResponse(value, pinned.pin.request, key.inventoryId, pinned.pin.deviceId);
  await checkPinnedRows(db, key, pinned.pin.outboxRows);
  const stored = await storeBatchAnswer(db, key.inventoryId, pinned.pinValue, answer);
  if (!stored.ok) fail(stored.error);
}

const realSchedule: RetryScheduler = (work, ms) => {
  const handle = setTimeout(work, ms);
  return () => clearTimeout(handle);
};

const errorText = (error: unknown) => (error instanceof Error && error.message !== "" ? error.message : SYNC_FAILED);

/** The delivery loop of one inventory snapshot. */
export function createInventorySync(
  db: StationDb,
  client: StationApiClient,
  inventoryId: string,
  snapshotId: string,
  onState: (state: InventorySyncState) => void,
  options: InventorySyncOptions = {},
): InventorySync {
  const key: Key = { inventoryId, snapshotId };
  const schedule = options.schedule ?? realSchedule;
  const now = options.now ?? Date.now;
  const generation = options.generation ?? null;
  let stopped = false;
  let paused = false;
  let loop = 0;
  let draining: Promise<void> | null = null;
  let again = false;
  let cancelRetry: (() => void) | null = null;
  let retryDelay = FIRST_RETRY_MS;
  const state: InventorySyncState = { pendingEventCount: 0, draining: false, lastSuccessAt: null, lastError: null };

  const halted = () => stopped || paused;

  async function mayWork(): Promise<boolean> {
    if (halted()) return false;
    if (generation === null) return true;
    return !generation.sealed && (await isGenerationRecoveryOwner(db, generation));
  }

  async function underLease<T>(work: () => Promise<T>): Promise<T | null> {
    if (generation === null) return work();
    const lease = acquireCommitLease(generation);
    if (!lease) return null;
    try {
      return await work();
    } finally {
      lease.release();
    }
  }

  // One batch: pinned, sent, its answer stored. False when nothing was sent.
  async function deliverOne(mine: number): Promise<boolean> {
    if (!(await mayWork())) return false;
    const pinned = await underLease(() => pinInventoryBatch(db, key));
    if (pinned === null) {
      state.lastError = null;
      return false;
    }
    const answer = await client.post(apiPath`/station/inventories/${inventoryId}/event-batches`, pinned.pin.request);
    if (mine !== loop || !(await mayWork())) return false;
    const stored = await underLease(() => storeInventoryAnswer(db, key, pinned, answer));
    if (stored === null) return false;
    state.lastSuccessAt = now();
    state.lastError = null;
    retryDelay = FIRST_RETRY_MS;
    return true;
  }

  async function publish(): Promise<void> {
    state.pendingEventCount = await pendingCount(db, key).catch(() => state.pendingEventCount);
    onState({ ...state });
  }

  function scheduleRetry(): void {
    if (options.retries === false || halted() || cancelRetry !== null) return;
    const delay = retryDelay;
    retryDelay = Math.min(retryDelay * 2, MAX_RETRY_MS);
    cancelRetry = schedule(() => {
      cancelRetry = null;
      nudge();
    }, delay);
  }

  async function drain(mine: number): Promise<void> {
    try {
      while (mine === loop && (await deliverOne(mine))) {
        // Delivered: the next batch, if any.
      }
    } catch (error) {
      state.lastError = errorText(error);
      scheduleRetry();
    }
  }

  function nudge(): void {
    if (halted() || cancelRetry !== null) return;
    if (draining !== null) {
      again = true;
      return;
    }
    const mine = loop;
    state.draining = true;
    onState({ ...state });
    draining = drain(mine).finally(async () => {
      state.draining = false;
      await publish();
      draining = null;
      if (again) {
        again = false;
        nudge();
      }
    });
  }

  function halt(): void {
    loop++;
    cancelRetry?.();
    cancelRetry = null;
  }

  return {
    nudge,
    pause() {
      paused = true;
      halt();
    },
    resume() {
      paused = false;
      stopped = false;
      loop++;
      nudge();
    },
    stop() {
      stopped = true;
      halt();
    },
    async idle() {
      while (draining !== null) await draining;
    },
  };
}
