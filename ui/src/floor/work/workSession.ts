// The behaviour of one production work screen, apart from drawing it: the
// scan intake and its one queue, the scan processor, the box work, flashes
// and tones, the journal panel's reads, the plan-reached notice and pause.
// The screen component renders the snapshot and calls the actions.
import type { FeedbackTone } from "../../devices/sound";
import type { FlashTone } from "../../foundation/widgets";
import type { CredentialGeneration, FloorWork } from "../../link/credentialGeneration";
import type { ShiftContext, ShiftRecord } from "../../store/ingest";
import { applyMigrations } from "../../store/migrations";
import type { StationDb } from "../../store/station-db";
import { containerTemplate, createBoxWork, readBoxOrdinal, readOpenPallet, type BoxWork, type BoxWorkDeps, type BoxWorkSnapshot, type LabelPrinting, type OpenPallet } from "../boxes";
import {
  createScanProcessor,
  loadAcceptedCodeKeys,
  readJournalCounts,
  readLatestAcceptedOperation,
  createProcessedCount,
  readRecentOperations,
  RECENT_OPERATION_LIMIT,
  toRecentOperation,
  scanShiftOf,
  type JournalCounts,
  type RecentOperation,
  type ScanAnswer,
  type ScanBox,
  type ScanProcessor,
} from "../journal";
import type { GrantPathOptions } from "../journal/grantPath";
import { errorText } from "../journal/records";
import { productLabelsFor, type ProductLabelPort } from "./productLabelPort";
import { createScanQueue, SCAN_QUEUE_CLOSED, type ScanQueue } from "./scanQueue";
import { createFlashTimer, FLASH_MS, toneOf } from "./workModel";

export const WORK_LOG = {
  countsFailed: "station: failed to read shift journal counts",
  recentFailed: "station: failed to read recent scan operations",
  latestFailed: "station: failed to read latest accepted scan",
  palletFailed: "station: failed to load the current pallet",
  boxFailed: "station: failed to load or open the current box",
  boxRefreshFailed: "station: failed to refresh the current box",
  boxTemplateFailed: "station: failed to parse the box label template spec",
  palletTemplateFailed: "station: failed to parse the pallet label template spec",
  palletCloseNotAdmitted: "station: manual pallet close was not admitted",
  boxActionFailed: "station: box exception action failed",
  palletActionFailed: "station: pallet exception action failed",
} as const;

type FlashContent =
  | { tone: FlashTone; kind: "answer"; answer: ScanAnswer }
  | { tone: "error"; kind: "writeFailed" }
  | { tone: "ok"; kind: "verified" };

/** The flash shown, with how long it stays. */
export type WorkFlash = { id: number; ms: number } & FlashContent;

/** The screen's own dialogs; while one is up the floor takes no scans. */
export type WorkDialog = "clear" | "exceptions" | "palletContents" | "palletEarly" | "labelHistory";

export interface WorkJournal {
  recent: RecentOperation[];
  counts: JournalCounts;
  latestAccepted: RecentOperation | null;
}

export interface WorkSnapshot {
  flash: WorkFlash | null;
  journal: WorkJournal | null;
  /** The plan-reached notice, while shown. */
  planReached: boolean;
  dialog: WorkDialog | null;
  /** Undelivered scans the operator is asked about before pausing. */
  pauseAsk: number | null;
  pauseError: string | null;
  leaving: boolean;
  pallet: OpenPallet | null;
  boxOrdinal: number | null;
  /** True while the last accepted code is in the open box. */
  canUndo: boolean;
  /** A close was asked for and has not finished. */
  closing: boolean;
  /** The box work's own state; null in shifts without boxes. */
  box: BoxWorkSnapshot | null;
}

/** What the session takes from the shift's stored reference. */
export interface WorkReference {
  context: ShiftContext;
  record: ShiftRecord | null;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
}

export interface WorkSessionDeps {
  db: StationDb;
  shiftId: string;
  terminalId: string | null;
  currentOperatorId(): string | null;
  context: ShiftContext;
  record: ShiftRecord | null;
  issuerPrefix: string | null;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
  verificationRequired: boolean;
  printing: LabelPrinting;
  /** The printing shift's label work; none (the default) refuses accepted codes of a printing shift. */
  productLabels?: ProductLabelPort | null;
  /** The credential generation the screen works under: scans and closes then take their
   * grant-aware paths. The plain paths are used while none is given. */
  grants?: { generation: CredentialGeneration; options?: GrantPathOptions } | null;
  playTone(tone: FeedbackTone): void;
  /** Scans recorded here that the server has not received yet. */
  /** Undelivered records at this moment (the pause asks before leaving them). */
  pendingDeliveries(): number | Promise<number>;
  /** After each answered scan, with its answer and the scanned text. */
  onScanRecorded?(answer: ScanAnswer, raw: string): void;
  onBoxClosed?(): void;
  /** Runs before leaving on pause; a failure keeps the screen. */
  onPause?(): Promise<void>;
  onLeave(): void;
  registerWork?(work: FloorWork): () => void;
  /** Whether a print blocks the floor, on every change; and once, with
   * `restored`, when the box state is restored after the screen opened. */
  onPrintBlockChange?(blocked: boolean, restored?: boolean): void;
  /** The scan processor; made from the shift unless given. */
  processor?: ScanProcessor;
  now?(): Date;
  newId?(): string;
  log?(message: string, error?: unknown): void;
}

export interface WorkSession {
  snapshot(): WorkSnapshot;
  subscribe(listener: () => void): () => void;
  readonly queue: ScanQueue;
  readonly boxWork: BoxWork | null;
  readonly productLabels: ProductLabelPort | null;
  start(): void;
  /** A scan from the source. */
  scan(raw: string): void;
  /** While set, scans go to this handler (the exception flow's target step). */
  setScanTarget(handler: ((raw: string) => void) | null): void;
  openDialog(dialog: WorkDialog): void;
  closeDialog(): void;
  /** The shift's reference read again (a fresh bundle): the label
   * templates, the capacities and the label's shift values of the box work
   * are these from now on; the queue, the open box and the plan notice stay. */
  updateReference(reference: WorkReference): void;
  /** "Retry recovery": the local schema applied again, then the print state read again. */
  retryRecovery(): Promise<void>;
  closeBox(): Promise<void>;
  closePallet(): Promise<void>;
  undoLastScan(): Promise<void>;
  clearBox(): Promise<void>;
  continueAfterPlan(): void;
  pause(): Promise<void>;
  leaveAnyway(): Promise<void>;
  stay(): void;
  /** From now until `endShiftClose` the floor takes no scans: a shift close
   * began (its questions included). */
  beginShiftClose(): void;
  /** Runs a shift close as one job of the scan queue; scans are dropped
   * from the start until `endShiftClose`. */
  runShiftClose(close: () => Promise<void>): Promise<void>;
  endShiftClose(): void;
  refreshJournal(): void;
  refreshPallet(): void;
  dispose(): void;
}

const noBox: ScanBox = { openBoxId: () => null, rememberLastScan: () => undefined, refresh: async () => undefined };

export function createWorkSession(deps: WorkSessionDeps): WorkSession {
  const { db, shiftId, terminalId } = deps;
  const log = deps.log ?? ((m: string, e?: unknown) => (e === undefined ? console.error(m) : console.error(m, e)));
  const productLabels = productLabelsFor(deps.record?.validationPrint?.mode === "duplicate_dm", deps.productLabels);
  const listeners = new Set<() => void>();
  let state: WorkSnapshot = {
    flash: null,
    journal: null,
    planReached: false,
    dialog: null,
    pauseAsk: null,
    pauseError: null,
    leaving: false,
    pallet: null,
    boxOrdinal: null,
    canUndo: false,
    closing: false,
    box: null,
  };
  const set = (change: Partial<WorkSnapshot>) => {
    state = { ...state, ...change };
    listeners.forEach((l) => l());
  };
  let disposed = false;
  let flashId = 0;
  let planDismissed = false;
  let closeRequested = false;
  let scanTarget: ((raw: string) => void) | null = null;
  let lastScan: { boxId: string } | null = null;
  let unregister: (() => void) | null = null;
  let printBlocked = false;
  // This shift's processed codes, counted along instead of asked of the
  // store after every accepted scan; a correction (undo, clear,
  // disassembly) forgets it, and so does a release or conflict pass of the
  // sync engine. Printing shifts always ask: the server's outcomes change
  // their count.
  const processed = createProcessedCount(db, shiftId, { alwaysRead: productLabels !== null });
  const forgetCount = () => processed.forget();

  const flash = createFlashTimer<WorkFlash>((f) => !disposed && set({ flash: f }));
  const tone = (t: FeedbackTone) => {
    try {
      deps.playTone(t);
    } catch {
      // A tone never disturbs scanning.
    }
  };

  const acceptedKeys = new Set<string>();
  let queue: ScanQueue;
  const runJob = <T>(job: () => Promise<T>): Promise<T> => queue.run(job);

  // The box work reads these at each use; `updateReference` changes them.
  const boxDeps: BoxWorkDeps | null =
    deps.issuerPrefix === null
      ? null
      : {
            db,
            shiftId,
            terminalId,
            issuerPrefix: deps.issuerPrefix,
            boxCapacity: deps.boxCapacity,
            palletBoxCapacity: deps.palletBoxCapacity,
            shift: deps.context,
            boxTemplate: template(deps.record?.boxLabelTemplateSpec, WORK_LOG.boxTemplateFailed),
            palletTemplate: deps.palletBoxCapacity === null ? null : template(deps.record?.palletLabelTemplateSpec, WORK_LOG.palletTemplateFailed),
            printing: deps.printing,
            grants: deps.grants ?? null,
            verificationRequired: deps.verificationRequired,
            currentOperatorId: deps.currentOperatorId,
            acceptedKeys,
            dropQueuedScans: () => queue.discardBufferedScans(),
            nudgeTopUp: () => deps.onBoxClosed?.(),
            errorTone: () => tone("error"),
            journalChanged: () => {
              forgetCount();
              refreshJournal();
            },
            containersChanged: () => refreshPallet(),
            now: deps.now,
            newId: deps.newId,
            log,
          };
  const boxWork: BoxWork | null = boxDeps === null ? null : createBoxWork(boxDeps, runJob);
  let palletBoxCapacity = deps.palletBoxCapacity;

  function template(spec: unknown, failure: string) {
    const parsed = containerTemplate(spec);
    if (parsed === null && spec !== null && spec !== undefined) log(failure);
    return parsed;
  }

  const scanBox: ScanBox = boxWork
    ? {
        openBoxId: () => boxWork.scanBox.openBoxId(),
        rememberLastScan: (scan) => {
          lastScan = { boxId: scan.boxId };
          boxWork.scanBox.rememberLastScan(scan);
        },
        refresh: async () => {
          try {
            await boxWork.scanBox.refresh();
          } catch (error) {
            log(WORK_LOG.boxRefreshFailed, error);
          }
        },
      }
    : noBox;

  let markReady: () => void = () => undefined;
  const ready = new Promise<void>((resolve) => (markReady = resolve));
  const scanShift = scanShiftOf(shiftId, deps.context);
  const processor = deps.processor ?? (scanShift
    ? createScanProcessor({
        db,
        shift: scanShift,
        terminalId,
        currentOperatorId: deps.currentOperatorId,
        acceptedKeys,
        ready,
        box: scanBox,
        productLabels: productLabels ?? undefined,
        generation: deps.grants?.generation ?? null,
        grantOptions: deps.grants?.options,
        dropQueuedScans: () => queue.discardBufferedScans(),
        countProcessed: () => processed.afterAccepted(),
        now: deps.now,
        newEventId: deps.newId,
      })
    : null);

  const labelsHold = () => {
    if (!productLabels) return false;
    const phase = productLabels.phase();
    return phase === "busy" || phase === "loading" || phase === "error" || !productLabels.canAccept();
  };

  // The conditions repeated when a scan's turn comes.
  function admit(): boolean {
    if (disposed || state.leaving) return false;
    if (labelsHold()) return false;
    const box = boxWork?.snapshot();
    if (box && (!box.restored || box.notice !== null || box.openBox === null)) return false;
    return true;
  }

  queue = createScanQueue<ScanAnswer>({
    process: (raw) => {
      if (!processor) return Promise.reject(new Error("the shift's product has no GTIN"));
      return processor.processScan(raw);
    },
    admit,
    onAnswer: (answer, raw) => answered(answer, raw),
    onFailure: () => {
      tone("error");
      showFlash({ tone: "error", kind: "writeFailed" }, FLASH_MS.error);
      refreshJournal();
    },
    log,
  });

  function showFlash(f: FlashContent, ms: number) {
    if (disposed) return;
    flash.show({ ...f, id: ++flashId, ms }, ms);
  }

  function answered(answer: ScanAnswer, raw: string) {
    tone(toneOf(answer.verdict));
    if (answer.verdict !== "ok") {
      const ms = answer.verdict === "duplicate" ? FLASH_MS.duplicate : FLASH_MS.error;
      showFlash({ tone: answer.verdict === "duplicate" ? "duplicate" : "error", kind: "answer", answer }, ms);
    }
    if (answer.planReached && !planDismissed) {
      queue.discardBufferedScans();
      set({ planReached: true });
    }
    if (answer.verdict === "ok") set({ canUndo: lastScanInBox() });
    showEntry(answer);
    deps.onScanRecorded?.(answer, raw);
    refreshJournal();
  }

  // The answered scan's row goes to the top of the journal at once; the
  // counters follow with the read after it. A read that began before the
  // answer would show the journal without it, so it is not shown (the read
  // asked for by the answer comes after it).
  let entriesShown = 0;
  function showEntry(answer: ScanAnswer): void {
    const journal = state.journal;
    if (!answer.entry || !journal || disposed) return;
    entriesShown += 1;
    const { raw, verdict, scannedAt } = answer.entry;
    const recent = [toRecentOperation({ raw, verdict, scanned_at: scannedAt }), ...journal.recent].slice(0, RECENT_OPERATION_LIMIT);
    set({ journal: { ...journal, recent } });
  }

  const lastScanInBox = () => {
    const open = boxWork?.snapshot().openBox;
    return !!open && lastScan?.boxId === open.boxId;
  };

  // One journal read at a time; a request during a read runs once more after it.
  let reading = false;
  let readAgain = false;
  async function readJournalOnce(): Promise<void> {
    const previous = state.journal;
    const shownBefore = entriesShown;
    const [recent, counts, latest] = await Promise.all([
      readRecentOperations(db, shiftId).catch((e: unknown) => (log(WORK_LOG.recentFailed, e), previous?.recent ?? [])),
      readJournalCounts(db, shiftId).catch((e: unknown) => (log(WORK_LOG.countsFailed, e), previous?.counts ?? { accepted: 0, errors: 0, duplicates: 0 })),
      readLatestAcceptedOperation(db, shiftId).catch((e: unknown) => (log(WORK_LOG.latestFailed, e), previous?.latestAccepted ?? null)),
    ]);
    if (!disposed && shownBefore === entriesShown) set({ journal: { recent, counts, latestAccepted: latest } });
  }
  function refreshJournal(): void {
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    void (async () => {
      try {
        do {
          readAgain = false;
          await readJournalOnce();
        } while (readAgain && !disposed);
      } finally {
        reading = false;
      }
    })();
  }

  function refreshPallet(): void {
    if (palletBoxCapacity === null || deps.issuerPrefix === null) return;
    readOpenPallet(db, shiftId, terminalId).then(
      (pallet) => !disposed && set({ pallet }),
      (error: unknown) => !disposed && log(WORK_LOG.palletFailed, error),
    );
  }

  let ordinalOf: string | null = null;
  function boxChanged(box: BoxWorkSnapshot) {
    const change: Partial<WorkSnapshot> = { box, closing: box.busy || closeRequested };
    const open = box.openBox;
    if (open?.boxId !== lastScan?.boxId) lastScan = null;
    change.canUndo = lastScanInBox();
    if (open && open.boxId !== ordinalOf) {
      ordinalOf = open.boxId;
      readBoxOrdinal(db, open.boxId).then(
        (n) => !disposed && boxWork?.snapshot().openBox?.boxId === open.boxId && set({ boxOrdinal: n }),
        () => undefined,
      );
    }
    const blocked = box.notice !== null && (box.notice.kind === "boxPrintFailed" || box.notice.kind === "boxResultNotSaved" || box.notice.kind === "verify");
    if (blocked !== printBlocked) {
      printBlocked = blocked;
      deps.onPrintBlockChange?.(blocked);
    }
    if (!disposed) set(change);
  }
  const unsubscribeBox = boxWork?.subscribe(boxChanged) ?? (() => undefined);
  const unsubscribeLabels = productLabels?.subscribe(() => !disposed && set({})) ?? (() => undefined);

  // Set while a shift close is under way, its dialogs included.
  let shiftClosing = false;

  // Scans while the floor cannot take them are thrown away.
  function blocked(): boolean {
    if (shiftClosing || state.leaving || state.dialog !== null || state.planReached || state.closing || state.pauseAsk !== null) return true;
    if (labelsHold()) return true;
    const box = boxWork?.snapshot();
    return !!box && (box.busy || box.notice !== null || box.openBox === null);
  }

  let restoring: Promise<boolean> = Promise.resolve(true);

  function verifyLabel(raw: string) {
    const labels = productLabels!;
    const phase = labels.phase();
    if (phase !== "ready") return;
    labels.verify(raw).then(
      (result) => {
        if (result === "match") {
          tone("ok");
          showFlash({ tone: "ok", kind: "verified" }, FLASH_MS.verified);
        } else if (result !== "stale") tone("error");
      },
      (error: unknown) => {
        log("station: product label verification failed", error);
        tone("error");
      },
    );
  }

  return {
    snapshot: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    queue,
    boxWork,
    productLabels,
    start() {
      queue.open();
      const work: FloorWork = { idle: () => queue.idle(), close: () => queue.close() };
      unregister = deps.registerWork?.(work) ?? null;
      if (boxWork) set({ box: boxWork.snapshot() });
      const opening = (async () => {
        const keys = await loadAcceptedCodeKeys(db, log);
        keys.forEach((k) => acceptedKeys.add(k));
        markReady();
        if (boxWork) {
          try {
            await boxWork.start();
          } catch (error) {
            log(WORK_LOG.boxFailed, error);
          }
        }
      })();
      void opening.then(() => {
        if (!disposed) deps.onPrintBlockChange?.(printBlocked, true);
      });
      restoring = opening.then(() => {
        const box = boxWork?.snapshot();
        return !box || (box.restored && box.notice === null && box.openBox !== null);
      });
      refreshJournal();
      refreshPallet();
    },
    scan(raw) {
      if (disposed) return;
      if (productLabels?.awaitingVerification()) return verifyLabel(raw);
      const box = boxWork?.snapshot();
      if (box?.notice?.kind === "verify") {
        void boxWork!.verificationScan(raw).catch((error: unknown) => log("station: recording print verification failed", error));
        return;
      }
      if (scanTarget) return scanTarget(raw);
      if (box && !box.restored) {
        void restoring.then((ok) => {
          if (ok && !disposed && !blocked()) queue.enqueue(raw);
        });
        return;
      }
      if (blocked()) return;
      queue.enqueue(raw);
    },
    setScanTarget(handler) {
      scanTarget = handler;
    },
    openDialog(dialog) {
      set({ dialog });
    },
    closeDialog() {
      scanTarget = null;
      set({ dialog: null });
    },
    updateReference(reference) {
      if (disposed) return;
      palletBoxCapacity = reference.palletBoxCapacity;
      if (boxDeps === null) return;
      boxDeps.shift = reference.context;
      boxDeps.boxCapacity = reference.boxCapacity;
      boxDeps.palletBoxCapacity = reference.palletBoxCapacity;
      boxDeps.boxTemplate = template(reference.record?.boxLabelTemplateSpec, WORK_LOG.boxTemplateFailed);
      boxDeps.palletTemplate = reference.palletBoxCapacity === null ? null : template(reference.record?.palletLabelTemplateSpec, WORK_LOG.palletTemplateFailed);
      refreshPallet();
    },
    async retryRecovery() {
      if (!boxWork) return;
      await applyMigrations(db);
      await boxWork.start();
    },
    async closeBox() {
      if (!boxWork || closeRequested) return;
      closeRequested = true;
      // Scans already waiting when a close starts are dropped with it.
      queue.discardBufferedScans();
      set({ closing: true });
      try {
        await boxWork.closeBox();
      } catch (error) {
        log("station: closeCurrentBox failed", error);
      } finally {
        closeRequested = false;
        set({ closing: boxWork.snapshot().busy });
      }
    },
    async closePallet() {
      if (!boxWork) return;
      try {
        await boxWork.closePallet();
      } catch (error) {
        log(WORK_LOG.palletCloseNotAdmitted, error);
      }
      refreshPallet();
    },
    async undoLastScan() {
      if (!boxWork) return;
      await boxWork.undoLastScan();
      forgetCount();
      lastScan = null;
      set({ canUndo: false });
      refreshJournal();
    },
    async clearBox() {
      if (!boxWork) return;
      await boxWork.clearBox();
      forgetCount();
      lastScan = null;
      set({ canUndo: false });
      refreshJournal();
    },
    continueAfterPlan() {
      planDismissed = true;
      set({ planReached: false });
    },
    async pause() {
      if (state.leaving) return;
      if (!productLabels) {
        const counted = deps.pendingDeliveries();
        const pending = typeof counted === "number" ? counted : await counted;
        if (state.leaving) return;
        if (pending > 0) return set({ pauseAsk: pending, pauseError: null });
      } else {
        queue.discardBufferedScans();
      }
      await leave();
    },
    leaveAnyway: () => leave(),
    stay() {
      set({ pauseAsk: null });
    },
    beginShiftClose() {
      shiftClosing = true;
      queue.discardBufferedScans();
    },
    runShiftClose(close) {
      shiftClosing = true;
      queue.discardBufferedScans();
      return new Promise<void>((resolve, reject) => {
        const queued = queue.enqueueJob(async () => {
          try {
            resolve(await close());
          } catch (error) {
            reject(error);
          }
        });
        if (!queued) reject(new Error(SCAN_QUEUE_CLOSED));
      });
    },
    endShiftClose() {
      shiftClosing = false;
    },
    refreshJournal,
    refreshPallet,
    dispose() {
      if (disposed) return;
      disposed = true;
      flash.dispose();
      unsubscribeBox();
      unsubscribeLabels();
      const registration = unregister;
      unregister = null;
      void queue.close().then(() => registration?.());
      if (printBlocked) deps.onPrintBlockChange?.(false);
    },
  };

  async function leave(): Promise<void> {
    set({ leaving: true, pauseAsk: null, pauseError: null });
    try {
      await queue.close();
      await productLabels?.close();
      await deps.onPause?.();
    } catch (error) {
      queue.open();
      set({ leaving: false, pauseError: errorText(error) });
      return;
    }
    deps.onLeave();
  }
}
