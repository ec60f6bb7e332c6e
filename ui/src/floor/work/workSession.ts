// The behaviour of one production work screen, apart from drawing it: the
// scan intake and its one queue, the scan processor, flashes and tones,
// the plan-reached notice and the shift close. The box work (workBoxes),
// the journal panel's reads (workJournal) and the pause (workPause) are
// parts of their own. The screen component renders the snapshot and calls
// the actions.
import type { FeedbackTone } from "../../devices/sound";
import type { FloorWork } from "../../link/credentialGeneration";
import { applyMigrations } from "../../store/migrations";
import { readBoxOrdinal, readOpenPallet, type BoxWork, type BoxWorkSnapshot } from "../boxes";
import { createScanProcessor, loadAcceptedCodeKeys, createProcessedCount, scanShiftOf, type ScanAnswer } from "../journal";
import { PRODUCT_LABELS_UNAVAILABLE, ProductLabelsUnavailableError, productLabelsFor } from "./productLabelPort";
import { createScanQueue, SCAN_QUEUE_CLOSED, type ScanQueue } from "./scanQueue";
import { boxPrintBlocks, createWorkBoxes } from "./workBoxes";
import { createJournalPanel } from "./workJournal";
import { createWorkPause } from "./workPause";
import { WORK_LOG } from "./workLog";
import type { WorkSession, WorkSessionDeps } from "./workSessionApi";
import { openingWorkSnapshot, type FlashContent, type WorkFlash, type WorkSnapshot } from "./workSnapshot";
import { createFlashTimer, FLASH_MS, toneOf } from "./workModel";

export function createWorkSession(deps: WorkSessionDeps): WorkSession {
  const { db, shiftId, terminalId } = deps;
  const log = deps.log ?? ((m: string, e?: unknown) => (e === undefined ? console.error(m) : console.error(m, e)));
  const unavailable = terminalId === null ? PRODUCT_LABELS_UNAVAILABLE.stationId : PRODUCT_LABELS_UNAVAILABLE.credential;
  const productLabels = productLabelsFor(deps.record?.validationPrint?.mode === "duplicate_dm", deps.productLabels, unavailable);
  const listeners = new Set<() => void>();
  let state: WorkSnapshot = openingWorkSnapshot();
  const set = (change: Partial<WorkSnapshot>) => {
    state = { ...state, ...change };
    listeners.forEach((l) => l());
  };
  let disposed = false;
  const journal = createJournalPanel({
    db,
    shiftId,
    shown: () => state.journal,
    show: (j) => set({ journal: j }),
    disposed: () => disposed,
    log,
  });
  function refreshJournal(): void {
    journal.refresh();
  }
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

  const boxes = createWorkBoxes(deps, {
    acceptedKeys,
    runJob,
    dropQueuedScans: () => queue.discardBufferedScans(),
    errorTone: () => tone("error"),
    journalChanged: () => {
      forgetCount();
      refreshJournal();
    },
    containersChanged: () => refreshPallet(),
    scannedInto: (boxId) => {
      lastScan = { boxId };
    },
    log,
  });
  const { boxWork, scanBox } = boxes;
  let palletBoxCapacity = deps.palletBoxCapacity;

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
        productLabels,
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
    scanDue: () => deps.scanDue?.() ?? null,
    onAnswer: (answer, raw) => answered(answer, raw),
    onFailure: (error) => {
      tone("error");
      // A refusal that says why (no label work on this station) names it under the flash.
      const detail = error instanceof ProductLabelsUnavailableError ? error.message : null;
      showFlash({ tone: "error", kind: "writeFailed", detail }, FLASH_MS.error);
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
    journal.showEntry(answer);
    deps.onScanRecorded?.(answer, raw);
    refreshJournal();
  }

  const lastScanInBox = () => {
    const open = boxWork?.snapshot().openBox;
    return !!open && lastScan?.boxId === open.boxId;
  };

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
    const blocked = boxPrintBlocks(box);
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

  const pause = createWorkPause({ deps, queue, productLabels, state: () => state, set });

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
      if (!boxWork) return;
      boxes.updateReference(reference);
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
    undoLastScan: () => correct((work) => work.undoLastScan()),
    clearBox: () => correct((work) => work.clearBox()),
    continueAfterPlan() {
      planDismissed = true;
      set({ planReached: false });
    },
    ...pause,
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

  // A code left the open box: the count is read again, and there is no
  // last scan to undo any more.
  async function correct(correction: (work: BoxWork) => Promise<void>): Promise<void> {
    if (!boxWork) return;
    await correction(boxWork);
    forgetCount();
    lastScan = null;
    set({ canUndo: false });
    refreshJournal();
  }
}
