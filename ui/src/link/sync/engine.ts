// The sync engine: delivers the shift closures and then the delivery tables
// in batches, one run at a time, with retries that double their delay and
// a published state for the station shell.
import { checkSsccBlock, insertSsccBlock } from "../../store/sscc/pool";
import { isCredentialRevoked, StationApiError, type StationApiClient } from "../api";
import {
  acquireCommitLease,
  createCredentialGeneration,
  generationOwnership,
  isGenerationActive,
  rejectCredentialGeneration,
  type CredentialGeneration,
  type CredentialRejectedEvent,
} from "../credentialGeneration";
import { checkSyncBatchAnswer, type SyncBatchAnswer } from "./answer";
import {
  ceilingsOf,
  cutByTime,
  holdBackUncovered,
  isEmptyBatch,
  labelBatchId,
  labelBatchRequest,
  lastRow,
  readRunBounds,
  readSyncRecords,
  syncBatchId,
  syncBatchRequest,
  type SyncBatchRequest,
  type SyncBounds,
  type SyncCeilings,
  type SyncRecords,
} from "./batch";
import { DomainError } from "../../devices/codes/domain-error";
import { deliverShiftClosures, SHIFT_CLOSURES_PATH } from "./closures";
import {
  boundsOf,
  clearBatchStatements,
  clearSyncDeliveryKeys,
  NO_PENDING_DELIVERY,
  readInstallId,
  readPendingDelivery,
  storeBatchStatements,
  syncSerialsLeft,
  type PendingDelivery,
  type PinnedSyncBatch,
  type SyncDb,
} from "./pending";
import { SYNC_META_KEYS } from "./syncMeta";
import { recordConflicts } from "./conflicts";
import { readSyncState, type SyncState } from "./state";
import { requestBoxReconciliation } from "../reconciliation/reconcile";
import { EVIDENCE_TEXT, evidenceOwnerTransaction, isGenerationRecoveryOwner, type EvidenceOwnerTransaction } from "../evidence";
import {
  checkLabelReceipt,
  cleanupDeliveredLabelAcceptances,
  LABEL_BATCH_LIMIT,
  LABEL_TEXT,
  labelReceiptStatements,
  pinLabelBatchStatement,
  readLabelBatchEvents,
  readPinnedLabelBatch,
  type LabelBatchEvent,
  type PinnedLabelBatch,
} from "./labelBatch";
import {
  chooseEvidenceMode,
  chooseLabelMode,
  EVIDENCE_QUEUE_IDENTITY_CHANGED,
  evidenceBatchPinStatement,
  evidenceCheckpoint,
  evidenceClearStatements,
  evidenceLinksOf,
  isEvidenceStuck,
  pinnedEvidenceBatch,
  sendEvidenceBatch,
} from "./evidenceBatch";
import type { EvidenceBatchPart } from "./evidenceCheckpoint";
import { followUpSteps, runFollowUps, STATION_FOLLOW_UPS, type FollowUpContext, type FollowUpSlots } from "./followUps";
import { shiftProgressStep } from "./reconciliationSteps";
import type { ScanGap } from "./scanGap";
import { createShiftProgressCache } from "./shiftProgress";

export const SYNC_RETRY_INITIAL_MS = 2_000;
export const SYNC_RETRY_MAX_MS = 60_000;
export const SYNC_NUDGE_INTERVAL_MS = 15_000;

export const SYNC_SCANS_PATH = "/station/scans";
export { SHIFT_CLOSURES_PATH };

export interface SyncEngineOptions {
  exec: SyncDb;
  client: Pick<StationApiClient, "post" | "get">;
  machineId: string;
  onState: (state: SyncState) => void;
  credentialGeneration?: CredentialGeneration;
  onCredentialRejected?: (event: CredentialRejectedEvent) => void;
  /** Milliseconds since the epoch; the clock of acknowledgements and of the stuck check. */
  now?: () => number;
  /** The reconciliations after each delivery run; the station's own unless given. */
  followUps?: FollowUpSlots;
  /** The scan stream whose gaps every write of the engine waits for; none: writes go at once. */
  scanGap?: ScanGap;
}

export interface SyncEngine {
  /** Starts a run now; during a run, asks for one more after it; while a retry waits, does nothing. */
  nudge(): void;
  /** Interrupts the running run at its next check and cancels a waiting retry. */
  pause(): void;
  pauseAndWaitForIdle(): Promise<void>;
  /** Unpauses and starts a run (or asks for one after the current run). */
  resume(): void;
  /** Stops for good. */
  stop(): void;
  /** Completes when no run is in progress. */
  idle(): Promise<void>;
  /** Nudges, then waits until no run is in progress. */
  reconcileNow(): Promise<void>;
  /** Asks for a new check of every closed box of the shift, then nudges. */
  requestFullShiftAudit(shiftId: string): Promise<void>;
  /** Watches that shift's progress (none: no shift) and publishes the state again with it. */
  watchShiftProgress(shiftId: string | null): void;
}

// A write found the generation sealed: the run ends quietly.
class Interrupted extends Error {}

const isCredentialRefused = (err: unknown): boolean => err instanceof StationApiError && err.status === 401;

/** The pin of a new batch with label events, from the batch as built. */
function labelPinOf(ownership: string, batch: PinnedSyncBatch, records: SyncRecords): PinnedLabelBatch {
  const orNull = (list: unknown[], ceiling: number) => (list.length > 0 ? ceiling : null);
  const { request, ceilings } = batch;
  return {
    credentialOwnership: ownership,
    request: {
      batchId: request.batchId,
      items: request.items,
      boxes: request.boxes,
      exceptions: request.exceptions,
      productLabelEvents: request.productLabelEvents ?? [],
      serialsLeft: request.serialsLeft,
    },
    scanCeiling: orNull(records.scans, ceilings.scan),
    boxCeiling: orNull(records.boxes, ceilings.box),
    exceptionCeiling: orNull(records.exceptions, ceilings.exception),
    labelCeiling: ceilings.productLabel,
    boxes: records.boxes.map((b) => ({ boxId: b.record.boxId, printVerifiedAt: b.record.printVerifiedAt, printSkippedAt: b.record.printSkippedAt })),
  };
}

/**
 * The batch of a pinned label request: its identifier, events, ceilings and
 * boxes as pinned. An evidence batch keeps the evidence part stored with
 * the batch (its links and checkpoint) until its envelope is pinned.
 */
function batchOfLabelPin(pin: PinnedLabelBatch, stored: PinnedSyncBatch | null): PinnedSyncBatch {
  const ceilings: SyncCeilings = {
    scan: pin.scanCeiling ?? 0,
    box: pin.boxCeiling ?? 0,
    exception: pin.exceptionCeiling ?? 0,
    pallet: 0,
    palletException: 0,
    productLabel: pin.labelCeiling,
  };
  // The request goes out as parsed from the pin; its boxes are the pin's
  // boxes, acknowledged by the print state they were sent with.
  const batch: PinnedSyncBatch = { request: pin.request as unknown as SyncBatchRequest, ceilings };
  if (!stored?.evidence) return batch;
  if (stored.request.batchId !== pin.request.batchId) throw new Error(EVIDENCE_QUEUE_IDENTITY_CHANGED);
  return { ...batch, evidence: stored.evidence };
}

const ownerOf = (ownership: string | undefined): string => {
  if (ownership === undefined) throw new DomainError("PRODUCT_LABEL_BATCH_OWNER_MISMATCH", LABEL_TEXT.batchOwnerMismatch);
  return ownership;
};

// The engine's handle: reads go straight to the file, every write (its
// own, the evidence delivery's and the follow-ups') waits for a gap in the
// scan stream.
function writingInGaps(db: SyncDb, gap: ScanGap | undefined): SyncDb {
  if (!gap) return db;
  return {
    all: (sql, values) => db.all(sql, values),
    run: (sql, values) => gap.write(() => db.run(sql, values)),
    atomic: (statements) => gap.write(() => db.atomic(statements)),
  };
}

export function createSyncEngine(options: SyncEngineOptions): SyncEngine {
  const db = writingInGaps(options.exec, options.scanGap);
  const client = options.client;
  const generation = options.credentialGeneration ?? createCredentialGeneration();
  const now = options.now ?? Date.now;
  const iso = () => new Date(now()).toISOString();

  let stopped = false;
  let paused = false;
  let pauseCount = 0;
  let running: Promise<void> | null = null;
  let again = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let retryDelay = SYNC_RETRY_INITIAL_MS;
  let stuckMarker = false;
  let lastSuccessAt: number | null = null;
  let rejecting = false;
  // The delivery keys, read once and then kept as they are written.
  let delivery: PendingDelivery | null = null;
  // The watched shift's progress, refreshed as the last follow-up of a run.
  const progress = createShiftProgressCache(db, client, now, { write: (w) => underLease(w) });

  const live = () => !stopped && !paused && isGenerationActive(generation);

  const cancelRetry = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  function scheduleRetry(): void {
    if (timer !== null || !live()) return;
    const delay = retryDelay;
    retryDelay = Math.min(retryDelay * 2, SYNC_RETRY_MAX_MS);
    timer = setTimeout(() => {
      timer = null;
      if (running) again = true;
      else start();
    }, delay);
  }

  async function underLease<T>(write: () => Promise<T>): Promise<T> {
    const lease = acquireCommitLease(generation);
    if (!lease) throw new Interrupted();
    try {
      return await write();
    } finally {
      lease.release();
    }
  }

  // A write under a commit lease whose statements carry the owner check.
  async function underOwner<T>(write: (tx: EvidenceOwnerTransaction) => Promise<T>): Promise<T> {
    return underLease(async () => write(await evidenceOwnerTransaction(db, generation)));
  }

  async function followUps(ok: () => boolean): Promise<void> {
    const context: FollowUpContext = { db, client, generation, now, ok, ownerWrite: underOwner, leasedWrite: underLease };
    const slots = options.followUps ?? STATION_FOLLOW_UPS;
    const steps = followUpSteps({ ...slots, shiftProgress: slots.shiftProgress ?? shiftProgressStep(progress) });
    await runFollowUps(steps, context, {
      mayRun: () => ok() && timer === null,
      async failed(step, err) {
        if (err instanceof Interrupted) return true;
        if (isCredentialRevoked(err)) {
          await rejectCredential();
          return true;
        }
        console.error(step.failure, err);
        if (step.retry) scheduleRetry();
        return false;
      },
      again: () => {
        again = true;
      },
    });
  }

  async function rejectCredential(): Promise<void> {
    if (rejecting) return;
    rejecting = true;
    stop();
    try {
      await rejectCredentialGeneration({ machineId: options.machineId, generation }, options.onCredentialRejected);
    } catch (err) {
      console.error("station: credential retirement failed", err);
    }
  }

  // An evidence batch that can only be finished through recovery marks the
  // engine stuck; sending it again would only meet the same answer. A key
  // the server does not accept (a 401 without the revoked code, as from a
  // server that forgot this station) retires nothing and is still retried,
  // but nothing goes through until service mends it: the operator must see
  // that delivery stopped, not only after the work has waited for long.
  async function failed(err: unknown, text: string, ok: () => boolean, retryWhenStuck = true): Promise<void> {
    delivery = null;
    if (err instanceof Interrupted) return;
    if (isCredentialRevoked(err)) return rejectCredential();
    const stuck = isEvidenceStuck(err);
    if (stuck || isCredentialRefused(err)) stuckMarker = true;
    if (!ok()) return;
    console.error(text, err);
    if (!stuck || retryWhenStuck) scheduleRetry();
  }


  // The batch to send: the stored one when a batch is pending, else a new
  // one from the delivery tables up to the run's bounds, stored before it is
  // sent. Null when nothing is left.
  async function nextBatch(ok: () => boolean, runBounds: SyncBounds): Promise<PinnedSyncBatch | "cleared" | null> {
    delivery ??= await readPendingDelivery(db);
    const pending = delivery;
    const ownership = await generationOwnership(generation);
    if (pending.batchId !== null && pending.evidence) {
      const pinnedEvidence = await pinnedEvidenceBatch(db, generation, pending.batchId);
      if (pinnedEvidence) return pinnedEvidence;
    }
    const labelPin = ownership !== undefined ? await readPinnedLabelBatch(db, ownership) : null;
    if (labelPin) return resumeLabelPin(labelPin, pending);
    if (pending.pinned) return pending.pinned;
    const read = await readSyncRecords(db, pending.batchId !== null ? boundsOf(pending) : runBounds);
    let records = pending.batchId !== null ? read : cutByTime(read);
    let evidence = pending.evidence;
    let decided = true;
    if (pending.batchId === null) {
      ({ records, evidence, decided } = await chooseEvidenceMode(db, records));
      records = await holdBackUncovered(db, records);
    }
    let labels: LabelBatchEvent[] = [];
    if (ownership !== undefined) {
      const ceiling = pending.batchId !== null ? (pending.stored.productLabel ?? 0) : null;
      labels = await underLease(() => readLabelBatchEvents(db, ownership, LABEL_BATCH_LIMIT, ceiling, lastRow(records.scans), iso()));
      if (pending.batchId === null) ({ labels, evidence } = await chooseLabelMode(db, labels, decided, evidence));
    }
    // Pallets wait while label events go: the label request has no place for them.
    if (labels.length > 0) records = { ...records, pallets: [], palletExceptions: [] };
    if (isEmptyBatch(records) && labels.length === 0) {
      if (!pending.anyKey) return null;
      await underLease(() => clearSyncDeliveryKeys(db));
      delivery = NO_PENDING_DELIVERY;
      return "cleared";
    }
    if (!ok()) return null;
    const links = evidence ? await evidenceLinksOf(db, records, labels) : [];
    const ceilings: SyncCeilings = { ...ceilingsOf(records), productLabel: lastRow(labels) };
    const events = labels.map((l) => l.event);
    const pinned = await underLease(async () => {
      const installId = await readInstallId(db);
      const batchId =
        pending.batchId ??
        (events.length > 0 ? labelBatchId(options.machineId, installId, records, ceilings, events) : syncBatchId(options.machineId, installId, records, ceilings));
      const serialsLeft = await syncSerialsLeft(db);
      const request = events.length > 0 ? labelBatchRequest(batchId, records, events, serialsLeft) : syncBatchRequest(batchId, records, serialsLeft);
      const part: EvidenceBatchPart | undefined = evidence ? { links, checkpoint: await evidenceCheckpoint(db, records, ceilings, events) } : undefined;
      const batch: PinnedSyncBatch = { request, ceilings, ...(part ? { evidence: part } : {}) };
      if (part && events.length === 0 && ownership !== undefined) {
        // The pinned envelope is the stored batch: one commit holds it with the keys.
        const tx = await evidenceOwnerTransaction(db, generation);
        await tx.atomic([...storeBatchStatements(batch, pending.batchId !== null, false), evidenceBatchPinStatement(ownership, { ...batch, evidence: part })]);
        return batch;
      }
      const statements = storeBatchStatements(batch, pending.batchId !== null);
      if (ownership !== undefined && events.length > 0) statements.push(pinLabelBatchStatement(labelPinOf(ownership, batch, records)));
      await db.atomic(statements);
      if (events.length === 0) return batch;
      // The pin as stored is what goes out, now and at every resend.
      const stored = await readPinnedLabelBatch(db, ownership!);
      if (!stored) throw new DomainError("PRODUCT_LABEL_BATCH_INVALID", LABEL_TEXT.batchInvalid);
      return batchOfLabelPin(stored, batch);
    });
    delivery = { batchId: pinned.request.batchId, stored: { ...pinned.ceilings }, pinned, anyKey: true, evidence };
    return pinned;
  }

  // A pinned label request is the pending batch: its identifier and
  // ceilings are stored again when they went missing, and one that names
  // another batch than the stored identifier is not this batch's.
  async function resumeLabelPin(pin: PinnedLabelBatch, pending: PendingDelivery): Promise<PinnedSyncBatch> {
    const batch = batchOfLabelPin(pin, pending.evidence ? pending.pinned : null);
    if (pending.batchId === batch.request.batchId) return batch;
    if (pending.batchId !== null) throw new DomainError("PRODUCT_LABEL_BATCH_INVALID", LABEL_TEXT.batchInvalid);
    await underLease(() => db.atomic(storeBatchStatements(batch, false)));
    delivery = { batchId: batch.request.batchId, stored: { ...batch.ceilings }, pinned: batch, anyKey: true, evidence: false };
    return batch;
  }

  // An evidence batch writes through the owner transaction of the
  // credential that pinned it; a plain one directly. The occurrence
  // outcomes go first; the label receipt is recorded with the clearing of
  // the batch, in one transaction, so that a receipt is never recorded
  // while its batch stays pending.
  async function applyAnswer(batch: PinnedSyncBatch, answer: SyncBatchAnswer, pinnedBy?: string): Promise<void> {
    const ownership = await generationOwnership(generation);
    const events = batch.request.productLabelEvents ?? [];
    await underLease(async () => {
      const writer = pinnedBy !== undefined ? await evidenceOwnerTransaction(db, generation, pinnedBy) : db;
      await keepOccurrences(answer, ownership, writer);
      await keepConflicts(answer, writer);
      await storeSerialBlock(answer, writer);
      await keepDenials(batch, answer, writer);
      const receipts = events.length > 0 ? await labelReceiptStatements(db, ownerOf(ownership), events, answer.productLabelReceipt, iso()) : [];
      await writer.atomic(pinnedBy !== undefined ? await evidenceClearStatements(db, batch, iso(), receipts) : clearBatchStatements(batch, iso(), receipts));
    });
    delivery = NO_PENDING_DELIVERY;
    await cleanupLabels();
  }

  async function send(batch: PinnedSyncBatch): Promise<{ batch: PinnedSyncBatch; answer: SyncBatchAnswer; pinnedBy?: string }> {
    const sent = batch.evidence ? await sendEvidenceBatch({ db, client, generation, batch: { ...batch, evidence: batch.evidence } }) : null;
    const answer = checkSyncBatchAnswer(sent ? sent.result : await client.post(SYNC_SCANS_PATH, batch.request));
    const delivered = sent ? sent.batch : batch;
    // A batch with label events is answered only with a receipt that covers exactly them.
    const events = delivered.request.productLabelEvents ?? [];
    if (events.length > 0) checkLabelReceipt(events, answer.productLabelReceipt);
    return { batch: delivered, answer, ...(sent ? { pinnedBy: sent.pinnedBy } : {}) };
  }

  // The acceptance records of settled label jobs go; a failure keeps them
  // for the next pass and delivery goes on.
  async function cleanupLabels(): Promise<void> {
    try {
      const ownership = await generationOwnership(generation);
      await underLease(() => cleanupDeliveredLabelAcceptances(db, ownership));
    } catch (err) {
      if (err instanceof Interrupted) return;
      console.error("station: delivered print copies retained after cleanup failure", err);
    }
  }

  // The outcomes are also asked for by the confirmation follow-up, so a
  // list that cannot be applied here is logged and delivery goes on.
  async function keepOccurrences(answer: SyncBatchAnswer, ownership: string | undefined, writer: Pick<SyncDb, "run" | "all" | "atomic">): Promise<void> {
    const apply = (options.followUps ?? STATION_FOLLOW_UPS).applyValidationOccurrences;
    if (answer.validationOccurrences === undefined || ownership === undefined || !apply) return;
    try {
      await apply(writer, ownership, answer.validationOccurrences);
    } catch (err) {
      console.error("station: applying validation occurrences failed", err);
    }
  }

  async function keepConflicts(answer: SyncBatchAnswer, writer: Pick<SyncDb, "atomic"> = db): Promise<void> {
    try {
      await recordConflicts(writer, answer.conflicts, iso());
    } catch (err) {
      console.error("station: recording conflicts failed", err);
    }
  }

  async function storeSerialBlock(answer: SyncBatchAnswer, writer: Pick<SyncDb, "run" | "all"> = db): Promise<void> {
    const block = answer.ssccBlock;
    if (!block) return;
    try {
      await insertSsccBlock(writer, checkSsccBlock(block, block.issuerPrefix, block.extensionDigit));
    } catch (err) {
      console.error("station: applying serial block failed", err);
    }
  }

  async function keepDenials(batch: PinnedSyncBatch, answer: SyncBatchAnswer, writer: Pick<SyncDb, "run"> = db): Promise<void> {
    if (answer.denied.length === 0) return;
    try {
      const value = JSON.stringify({ batchId: batch.request.batchId, denied: answer.denied });
      await writer.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES (?, ?)", [SYNC_META_KEYS.lastRecoveryDenied, value]);
      const n = answer.denied.length;
      console.warn(`station: ${n} sync ${n === 1 ? "record" : "records"} quarantined by server`);
    } catch (err) {
      console.error("station: preserving recovery denials failed", err);
    }
  }

  // Each pass first asks whether this generation still owns the local data:
  // once a recovery made another credential the owner, this engine sends
  // nothing more, plain batches included.
  async function drain(ok: () => boolean): Promise<void> {
    const runBounds = await readRunBounds(db);
    while (ok() && (await isGenerationRecoveryOwner(db, generation))) {
      await deliverShiftClosures({ exec: db, client, generation, ok, underLease, now: iso });
      if (!ok()) return;
      await cleanupLabels();
      if (!ok()) return;
      const batch = await nextBatch(ok, runBounds);
      if (batch === null) return;
      if (batch === "cleared") continue;
      try {
        if (!ok()) return;
        const sent = await send(batch);
        if (!ok()) return;
        await applyAnswer(sent.batch, sent.answer, sent.pinnedBy);
      } catch (err) {
        const labels = (batch.request.productLabelEvents ?? []).length > 0;
        await failed(err, labels ? "station: product label sync batch failed" : "station: sync batch failed", ok, false);
        return;
      }
      stuckMarker = false;
      lastSuccessAt = now();
      retryDelay = SYNC_RETRY_INITIAL_MS;
    }
  }

  async function run(): Promise<void> {
    if (!live()) return;
    const startedAt = pauseCount;
    const ok = () => live() && pauseCount === startedAt;
    try {
      await drain(ok);
    } catch (err) {
      await failed(err, "station: sync drain failed", ok);
    }
    try {
      await followUps(ok);
    } catch (err) {
      await failed(err, "station: sync drain failed", ok);
    }
    await publish();
  }

  async function publish(): Promise<void> {
    try {
      const ownership = await generationOwnership(generation);
      options.onState(await readSyncState(db, { now: now(), lastSuccessAt, stuckMarker, shiftProgress: progress.current(), ownership }));
    } catch (err) {
      console.error("station: sync state publish failed", err);
    }
  }

  function start(): void {
    running = run().finally(() => {
      running = null;
      const more = again;
      again = false;
      if (more && live() && timer === null) start();
    });
  }

  async function idle(): Promise<void> {
    while (running) await running;
  }

  function nudge(): void {
    if (!live() || timer !== null) return;
    if (running) again = true;
    else start();
  }

  function pause(): void {
    paused = true;
    pauseCount += 1;
    again = false;
    cancelRetry();
  }

  function stop(): void {
    stopped = true;
    again = false;
    cancelRetry();
  }

  return {
    nudge,
    pause,
    async pauseAndWaitForIdle() {
      pause();
      await idle();
    },
    resume() {
      paused = false;
      nudge();
    },
    stop,
    idle,
    async reconcileNow() {
      nudge();
      await idle();
    },
    async requestFullShiftAudit(shiftId) {
      const lease = acquireCommitLease(generation);
      if (!lease) throw new Error(EVIDENCE_TEXT.ownerRetired);
      try {
        await requestBoxReconciliation(await evidenceOwnerTransaction(db, generation), shiftId);
      } finally {
        lease.release();
      }
      nudge();
    },
    watchShiftProgress(shiftId) {
      progress.watch(shiftId);
      if (!stopped) void publish();
    },
  };
}
