// The boxes of one aggregation shift on the work screen: the open box that
// scans go into, the close at capacity, the pallet after it, and print
// recovery when the screen opens. The labels and the exceptions are parts
// of their own (boxLabelFlow, boxExceptions). Every entry point runs as a
// job of the screen's one scan queue, so none of them overlaps a scan; the
// snapshot is what the screen's dialogs show.
import type { ScanBox } from "../journal/processScan";
import { createBoxExceptions, type BoxExceptions } from "./boxExceptions";
import { createBoxLabelFlow, type BoxLabelActions } from "./boxLabelFlow";
import { BOX_WORK_LOG } from "./boxWorkMessages";
import { createBoxWorkScope, type BoxWorkDeps } from "./boxWorkScope";
import type { BoxWorkSnapshot, LabelledBox, LabelledPallet } from "./boxWorkSnapshot";
import { closeBoxWithGrants, closeBoxWithoutGrants, closePalletWithGrants, closePalletWithoutGrants, openBox, type CloseContext } from "./closes";
import { readBoxPrintRecovery, readOpenBox, readOpenPallet, readPalletPrintRecovery } from "./reads";
import { isPrintFailureCode, type BoxCloseResult, type ClosedBox, type PalletCloseResult, type PrintFailureCode } from "./records";
import { createSerialJobs } from "./serialJobs";

export interface BoxWork extends BoxLabelActions, BoxExceptions {
  /** The open box the scan processor files accepted codes into. */
  readonly scanBox: ScanBox;
  snapshot(): BoxWorkSnapshot;
  subscribe(listener: (snapshot: BoxWorkSnapshot) => void): () => void;
  /** Reads print recovery, then opens or takes over the shift's box. */
  start(): Promise<void>;
  closeBox(): Promise<BoxCloseResult | null>;
  closePallet(): Promise<PalletCloseResult | null>;
  dismissNoSerials(): void;
  clearFlash(): void;
}

export function createBoxWork(deps: BoxWorkDeps, runJob = createSerialJobs()): BoxWork {
  const scope = createBoxWorkScope(deps);
  const { db, shiftId, terminalId, log, set, stamp, palletKey, boxKey } = scope;
  const context: CloseContext = {
    db,
    issuerPrefix: deps.issuerPrefix,
    // Read at each close: a fresh shift bundle may change it.
    get palletBoxCapacity() {
      return deps.palletBoxCapacity;
    },
    terminalId,
    now: scope.now,
    newId: scope.newId,
  };
  // With a credential generation a close is grant-aware: under installed
  // grants the grant engine decides it, otherwise it is the plain close.
  const grants = deps.grants ?? null;
  const closeBox = (operatorId: string | null) =>
    grants ? closeBoxWithGrants(context, shiftId, operatorId, grants.generation, grants.options) : closeBoxWithoutGrants(context, shiftId, operatorId);
  const closePallet = (operatorId: string | null) =>
    grants ? closePalletWithGrants(context, shiftId, operatorId, grants.generation, grants.options) : closePalletWithoutGrants(context, shiftId, operatorId);

  const labels = createBoxLabelFlow(scope, afterBoxLabel);

  // Closed pallets whose label comes after the box's; recovery may find one.
  let pendingPallet: { pallet: LabelledPallet; view: "printing" | "unknown" | "failed"; code: PrintFailureCode | null } | null = null;
  let closing = false;
  let closeQueued = false;

  // Opens the next box only when no label needs the operator. A box (or
  // pallet) found already holding its capacity was left by a station that
  // stopped between its last item and its close: it is closed now, with its
  // label, before any scan can go into it.
  async function ensureOpenBox(): Promise<void> {
    if (scope.state.notice !== null && scope.state.notice.kind !== "noSerials") return;
    if (await closeFullPallet()) return;
    const open = await readOpenBox(db, shiftId);
    if (open) {
      set({ openBox: { boxId: open.boxId, itemCount: open.itemCount } });
      if (deps.boxCapacity !== null && open.itemCount >= deps.boxCapacity) await closeNow();
      return;
    }
    const boxId = scope.newId();
    await openBox(db, shiftId, boxId, stamp(), terminalId);
    scope.lastScan = null;
    set({ openBox: { boxId, itemCount: 0 } });
  }

  // The terminal's open pallet at its capacity goes through the normal
  // pallet close and label; true when its label flow now holds the floor.
  async function closeFullPallet(): Promise<boolean> {
    const capacity = deps.palletBoxCapacity;
    if (capacity === null || closing) return false;
    const open = await readOpenPallet(db, shiftId, terminalId);
    if (!open || open.boxCount < capacity) return false;
    try {
      palletAfterClose(await closePallet(deps.currentOperatorId()));
    } catch (error) {
      log(BOX_WORK_LOG.manualPalletCloseFailed, error);
      return false;
    }
    const next = pendingPallet;
    if (!next) return false;
    pendingPallet = null;
    await labels.printPallet(next.pallet);
    return true;
  }

  // The box's label is done with (printed, verified or skipped): the
  // pallet's label follows, else the next box opens.
  async function afterBoxLabel(): Promise<void> {
    set({ notice: null });
    if (pendingPallet) {
      const next = pendingPallet;
      pendingPallet = null;
      if (next.view === "printing") await labels.printPallet(next.pallet);
      else set({ notice: { kind: "pallet", pallet: next.pallet, view: next.view, code: next.code, printer: await labels.recoveryPrinter(palletKey(next.pallet.sscc)) } });
      return;
    }
    await ensureOpenBox();
  }

  function noteTopUp(): void {
    try {
      deps.nudgeTopUp?.();
    } catch (error) {
      log(BOX_WORK_LOG.topUpNudgeFailed, error);
    }
  }

  function palletAfterClose(result: PalletCloseResult | null): void {
    if (!result) return;
    if (result.kind === "closed") {
      pendingPallet = { pallet: { palletId: result.palletId, sscc: result.sscc, boxCount: result.boxCount, closedAt: result.closedAt }, view: "printing", code: null };
    } else if (result.kind === "no-serials") {
      set({ palletNoSerials: true });
    } else if (result.kind === "invalid-serial") {
      log(BOX_WORK_LOG.palletInvalidSerial);
    }
  }

  // The close itself, inside a job that is already running.
  async function closeNow(): Promise<BoxCloseResult | null> {
    if (closing) return null;
    closing = true;
    set({ busy: true });
    try {
      let result: BoxCloseResult;
      try {
        result = await closeBox(deps.currentOperatorId());
      } catch (error) {
        log(BOX_WORK_LOG.closeFailed, error);
        // The box may have been stamped before the failure (a pallet close
        // that failed after it): the stored state decides what is shown, so
        // a closed box is never left without its label flow.
        await recover();
        return null;
      }
      if (result.kind === "no-serials") {
        deps.errorTone?.();
        set({ notice: { kind: "noSerials" } });
      } else if (result.kind === "invalid-serial") {
        set({ flash: "invalidSerial" });
      } else if (result.kind === "closed") {
        deps.dropQueuedScans?.();
        scope.lastScan = null;
        scope.held = null;
        set({ openBox: null, palletNoSerials: false });
        deps.containersChanged?.();
        noteTopUp();
        palletAfterClose(result.pallet);
        await labels.printBox({ boxId: result.boxId, sscc: result.sscc, itemCount: result.itemCount, closedAt: result.closedAt });
      }
      return result;
    } finally {
      closing = false;
      set({ busy: false });
    }
  }

  const scanBox: ScanBox = {
    openBoxId: () => scope.state.openBox?.boxId ?? null,
    rememberLastScan: (scan) => {
      scope.lastScan = scan;
    },
    async refresh() {
      const current = scope.state.openBox;
      if (!current) return;
      const open = await readOpenBox(db, shiftId);
      if (!open || open.boxId !== current.boxId) return;
      set({ openBox: { boxId: open.boxId, itemCount: open.itemCount } });
      if (deps.boxCapacity !== null && open.itemCount >= deps.boxCapacity) await closeNow();
    },
  };

  const exceptions = createBoxExceptions(scope, () => scanBox.refresh());

  async function recover(): Promise<void> {
    let box: ClosedBox | null;
    try {
      box = await readBoxPrintRecovery(db, shiftId, terminalId, deps.verificationRequired);
    } catch (error) {
      log(BOX_WORK_LOG.boxRecoveryFailed, error);
      set({ notice: { kind: "recoveryFailed" } });
      return;
    }
    try {
      const pallet = await readPalletPrintRecovery(db, shiftId, terminalId);
      pendingPallet = pallet
        ? {
            pallet: { palletId: pallet.palletId, sscc: pallet.sscc, boxCount: pallet.boxCount, closedAt: pallet.closedAt },
            view: pallet.printErrorCode === null ? "unknown" : "failed",
            code: isPrintFailureCode(pallet.printErrorCode) ? pallet.printErrorCode : null,
          }
        : null;
    } catch (error) {
      log(BOX_WORK_LOG.palletRecoveryFailed, error);
      set({ notice: { kind: "recoveryFailed" } });
      return;
    }
    set({ restored: true, notice: null });
    if (box) {
      const labelled: LabelledBox = { boxId: box.boxId, sscc: box.sscc, itemCount: box.itemCount, closedAt: box.closedAt };
      if (box.printState === "printed") {
        set({ notice: { kind: "verify", box: labelled, problem: null, printFailure: null } });
      } else {
        const code = isPrintFailureCode(box.printErrorCode) ? box.printErrorCode : "interrupted";
        set({ notice: { kind: "boxPrintFailed", box: labelled, code, printer: await labels.recoveryPrinter(boxKey(box.sscc)) } });
      }
      return;
    }
    await afterBoxLabel();
  }

  function job<T>(work: () => Promise<T>): Promise<T> {
    return runJob(work);
  }

  return {
    scanBox,
    snapshot: () => scope.state,
    subscribe: scope.subscribe,
    start: () => job(recover),
    // A request while a close runs or waits to run is ignored.
    closeBox: () => {
      if (closing || closeQueued) return Promise.resolve(null);
      closeQueued = true;
      return job(async () => {
        closeQueued = false;
        return closeNow();
      });
    },
    closePallet: () =>
      job(async () => {
        try {
          const result = await closePallet(deps.currentOperatorId());
          palletAfterClose(result);
          if (pendingPallet && scope.state.notice === null) await afterBoxLabel();
          return result;
        } catch (error) {
          log(BOX_WORK_LOG.manualPalletCloseFailed, error);
          return null;
        }
      }),
    retryBoxPrint: () => job(labels.retryBoxPrint),
    saveBoxResult: () => job(labels.saveBoxResult),
    continueWithoutLabel: () => job(labels.continueWithoutLabel),
    changePrinter: (expected, next) => job(() => labels.changePrinter(expected, next)),
    verificationScan: (text) => job(() => labels.verificationScan(text)),
    printAgain: () => job(labels.printAgain),
    skipVerification: () => job(labels.skipVerification),
    retryPalletPrint: () => job(labels.retryPalletPrint),
    palletAlreadyPrinted: () => job(labels.palletAlreadyPrinted),
    continueWithoutPalletLabel: () => job(labels.continueWithoutPalletLabel),
    continueAfterPallet: () => job(labels.continueAfterPallet),
    dismissNoSerials: () => {
      if (scope.state.notice?.kind === "noSerials") set({ notice: null });
    },
    clearFlash: () => set({ flash: null }),
    undoLastScan: () => job(exceptions.undoLastScan),
    clearBox: () => job(exceptions.clearBox),
    reprintBox: (boxId, reason) => job(() => exceptions.reprintBox(boxId, reason)),
    disassembleBox: (boxId, reason) => job(() => exceptions.disassembleBox(boxId, reason)),
    reprintPallet: (palletId, reason) => job(() => exceptions.reprintPallet(palletId, reason)),
    disassemblePallet: (palletId, reason) => job(() => exceptions.disassemblePallet(palletId, reason)),
  };
}
