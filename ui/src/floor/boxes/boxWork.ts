// The boxes of one aggregation shift on the work screen: the open box that
// scans go into, the close at capacity, the label after each close, the
// verification of printed labels, print recovery when the screen opens,
// and the exceptions. Every entry point runs as a job of the screen's one
// scan queue, so none of them overlaps a scan; the snapshot is what the
// screen's dialogs show.
import { parseSsccInput } from "../../devices/codes";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { LabelTemplate } from "../../devices/labels";
import {
  containerDestination,
  pinAssignedPrinter,
  readPrinterDestination,
  replacePrinterDestination,
  type PrinterDestination,
} from "../../devices/printers/destinations";
import { resolvePrinterRouting } from "../../devices/printers/routing";
import type { ShiftContext } from "../../store/ingest";
import type { ScanBox } from "../journal/processScan";
import { errorText } from "../journal/records";
import { recordUndo } from "../journal/undo";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { GrantPathOptions } from "../journal/grantPath";
import { closeBoxWithGrants, closeBoxWithoutGrants, closePalletWithGrants, closePalletWithoutGrants, openBox, type BoxesDb, type CloseContext } from "./closes";
import { appendBoxException, appendPalletException, checkExceptionReason } from "./exceptionRows";
import { boxLabelValues, palletLabelValues, printContainerLabel, resendLabel, type LabelPrinting } from "./printLabel";
import { markLabelPrinted, recordLabelSkipped, recordLabelVerified, recordPrintFailure } from "./printState";
import {
  readBoxCodeHashes,
  readBoxPrintRecovery,
  readClosedBoxes,
  readClosedPallets,
  readOpenBox,
  readOpenPallet,
  readPalletItemCount,
  readPalletPrintRecovery,
} from "./reads";
import { isPrintFailureCode, type BoxCloseResult, type ClosedBox, type PalletCloseResult, type PrintFailureCode, type PrintOutcome } from "./records";

export const BOX_WORK_LOG = {
  closeFailed: "station: closeCurrentBox failed",
  manualPalletCloseFailed: "station: manual pallet close failed",
  palletInvalidSerial: "station: pallet close produced an invalid serial",
  renderFailed: "station: box label render failed",
  transportFailed: "station: box label transport failed",
  boxCategoryNotSaved: "station: failed to persist box print category",
  boxPrintedNotSaved: "station: failed to persist printed box label",
  palletCategoryNotSaved: "station: failed to persist pallet print category",
  palletPrintedNotSaved: "station: failed to persist printed pallet label",
  palletItemCountFailed: "station: failed to read the pallet's item count",
  palletSkipFailed: "station: recording pallet print skip failed",
  palletVerificationFailed: "station: recording pallet print verification failed",
  verificationFailed: "station: recording print verification failed",
  boxSkipFailed: "station: recording box print skip failed",
  skipFailed: "station: recording print skip failed",
  reprintFailed: "station: box label reprint failed",
  boxRecoveryFailed: "station: failed to restore box print recovery",
  palletRecoveryFailed: "station: failed to restore pallet print recovery",
  topUpNudgeFailed: "station: box serial top-up notification failed",
} as const;

export const CLOSED_BOX_UNAVAILABLE = "closed box is no longer available";
export const OPEN_BOX_UNAVAILABLE = "open box is no longer available";
export const LAST_SCAN_UNAVAILABLE = "last scan is no longer available";
export const CLOSED_PALLET_UNAVAILABLE = "closed pallet is no longer available";
export const PRINT_ATTEMPT_UNAVAILABLE = "Print attempt unavailable";
export const PRINT_DESTINATION_NOT_SAVED = "Print destination could not be saved";

/** A closed container the screen is busy with. */
export interface LabelledBox {
  boxId: string;
  sscc: string;
  itemCount: number;
  closedAt: string;
}

export interface LabelledPallet {
  palletId: string;
  sscc: string;
  boxCount: number;
  closedAt: string;
}

export type PalletPrintView = "printing" | "printed" | "failed" | "unknown";

/** The dialog the screen shows; at most one at a time. */
export type BoxNotice =
  | { kind: "boxPrintFailed"; box: LabelledBox; code: PrintFailureCode; printer: PrinterProfile | null }
  | { kind: "boxResultNotSaved"; box: LabelledBox; printer: PrinterProfile | null }
  | { kind: "verify"; box: LabelledBox; problem: "notSscc" | "mismatch" | null; printFailure: PrintFailureCode | null }
  | { kind: "pallet"; pallet: LabelledPallet; view: PalletPrintView; code: PrintFailureCode | null; printer: PrinterProfile | null }
  | { kind: "noSerials" }
  | { kind: "recoveryFailed" };

export interface BoxWorkSnapshot {
  /** False until print recovery has been read: scanning is held until then. */
  restored: boolean;
  openBox: { boxId: string; itemCount: number } | null;
  notice: BoxNotice | null;
  /** "no pallet serials left" beside the work, when a pallet could not close. */
  palletNoSerials: boolean;
  /** The short error flash of a close that could not build a number. */
  flash: "invalidSerial" | null;
  busy: boolean;
}

/** Scans wait while recovery is unread or a dialog needs the operator. */
export function scanningHeld(snapshot: BoxWorkSnapshot): boolean {
  return !snapshot.restored || snapshot.notice !== null || snapshot.openBox === null;
}

export interface BoxWorkDeps {
  db: BoxesDb;
  shiftId: string;
  terminalId: string | null;
  issuerPrefix: string;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
  shift: ShiftContext;
  boxTemplate: LabelTemplate | null;
  palletTemplate: LabelTemplate | null;
  printing: LabelPrinting;
  verificationRequired: boolean;
  /** The credential generation of the screen: closes then take their grant-aware paths. */
  grants?: { generation: CredentialGeneration; options?: GrantPathOptions } | null;
  currentOperatorId(): string | null;
  /** The station-wide accepted-key set shared with the scan processor. */
  acceptedKeys: Set<string>;
  dropQueuedScans?(): void;
  nudgeTopUp?(): void;
  errorTone?(): void;
  journalChanged?(): void;
  /** The closed boxes or the open pallet changed: their lists are read again. */
  containersChanged?(): void;
  now?(): Date;
  newId?(): string;
  log?(message: string, error?: unknown): void;
}

export interface BoxWork {
  /** The open box the scan processor files accepted codes into. */
  readonly scanBox: ScanBox;
  snapshot(): BoxWorkSnapshot;
  subscribe(listener: (snapshot: BoxWorkSnapshot) => void): () => void;
  /** Reads print recovery, then opens or takes over the shift's box. */
  start(): Promise<void>;
  closeBox(): Promise<BoxCloseResult | null>;
  closePallet(): Promise<PalletCloseResult | null>;
  retryBoxPrint(): Promise<void>;
  saveBoxResult(): Promise<void>;
  continueWithoutLabel(): Promise<void>;
  changePrinter(expected: PrinterProfile | null, next: PrinterProfile): Promise<void>;
  verificationScan(text: string): Promise<void>;
  printAgain(): Promise<void>;
  skipVerification(): Promise<void>;
  retryPalletPrint(): Promise<void>;
  palletAlreadyPrinted(): Promise<void>;
  continueWithoutPalletLabel(): Promise<void>;
  continueAfterPallet(): Promise<void>;
  dismissNoSerials(): void;
  clearFlash(): void;
  undoLastScan(): Promise<void>;
  clearBox(): Promise<void>;
  reprintBox(boxId: string, reason: string): Promise<PrintOutcome>;
  disassembleBox(boxId: string, reason: string): Promise<void>;
  reprintPallet(palletId: string, reason: string): Promise<PrintOutcome>;
  disassemblePallet(palletId: string, reason: string): Promise<void>;
}

/** One job at a time, in the order they came; a failed job does not stop the next. */
export function createSerialJobs(): <T>(job: () => Promise<T>) => Promise<T> {
  let last: Promise<unknown> = Promise.resolve();
  return <T>(job: () => Promise<T>) => {
    const run = last.then(job, job);
    last = run.catch(() => undefined);
    return run;
  };
}

export function createBoxWork(deps: BoxWorkDeps, runJob = createSerialJobs()): BoxWork {
  const { db, shiftId, terminalId } = deps;
  const now = () => (deps.now ?? (() => new Date()))();
  const newId = () => (deps.newId ?? (() => crypto.randomUUID()))();
  const log = deps.log ?? ((m: string, e?: unknown) => console.error(m, e));
  const context: CloseContext = {
    db,
    issuerPrefix: deps.issuerPrefix,
    // Read at each close: a fresh shift bundle may change it.
    get palletBoxCapacity() {
      return deps.palletBoxCapacity;
    },
    terminalId,
    now,
    newId,
  };
  // With a credential generation a close is grant-aware: under installed
  // grants the grant engine decides it, otherwise it is the plain close.
  const grants = deps.grants ?? null;
  const closeBox = (operatorId: string | null) =>
    grants ? closeBoxWithGrants(context, shiftId, operatorId, grants.generation, grants.options) : closeBoxWithoutGrants(context, shiftId, operatorId);
  const closePallet = (operatorId: string | null) =>
    grants ? closePalletWithGrants(context, shiftId, operatorId, grants.generation, grants.options) : closePalletWithoutGrants(context, shiftId, operatorId);

  let state: BoxWorkSnapshot = { restored: false, openBox: null, notice: null, palletNoSerials: false, flash: null, busy: false };
  const listeners = new Set<(s: BoxWorkSnapshot) => void>();
  const set = (change: Partial<BoxWorkSnapshot>) => {
    state = { ...state, ...change };
    listeners.forEach((l) => l(state));
  };

  // Closed pallets whose label comes after the box's; recovery may find one.
  let pendingPallet: { pallet: LabelledPallet; view: "printing" | "unknown" | "failed"; code: PrintFailureCode | null } | null = null;
  let lastScan: { boxId: string; codeHash: string; scannedAt: string } | null = null;
  // The bytes of the last printed box label, so a retry of a lost result or
  // "Print again" never renders anew.
  let held: { sscc: string; bytes: Uint8Array; printer: PrinterProfile } | null = null;
  let closing = false;
  let closeQueued = false;

  const boxKey = (sscc: string): PrinterDestination => containerDestination("box", shiftId, terminalId, sscc);
  const palletKey = (sscc: string): PrinterDestination => containerDestination("pallet", shiftId, terminalId, sscc);
  const stamp = () => now().toISOString();

  // Stores how a container's label ended (verified or skipped); a failed
  // write is logged and the flow stays where it is.
  async function settleLabel(
    record: typeof recordLabelVerified,
    kind: "box" | "pallet",
    id: string,
    failure: string,
  ): Promise<boolean> {
    try {
      await record(db, kind, id, stamp());
      return true;
    } catch (error) {
      log(failure, error);
      return false;
    }
  }

  async function pinnedPrinter(key: PrinterDestination): Promise<PrinterProfile | null> {
    try {
      return await readPrinterDestination(db, key);
    } catch {
      return null;
    }
  }

  // The printer a label found unfinished at start will print on: its pin,
  // or, when the station stopped before the pin was stored, the printer
  // assigned to the purpose, pinned now as the retry would pin it. The
  // dialog then shows the printer its retry uses.
  async function recoveryPrinter(key: PrinterDestination): Promise<PrinterProfile | null> {
    try {
      return await pinAssignedPrinter(deps.printing.db, await deps.printing.settings(), key);
    } catch {
      return pinnedPrinter(key);
    }
  }

  // Opens the next box only when no label needs the operator. A box (or
  // pallet) found already holding its capacity was left by a station that
  // stopped between its last item and its close: it is closed now, with its
  // label, before any scan can go into it.
  async function ensureOpenBox(): Promise<void> {
    if (state.notice !== null && state.notice.kind !== "noSerials") return;
    if (await closeFullPallet()) return;
    const open = await readOpenBox(db, shiftId);
    if (open) {
      set({ openBox: { boxId: open.boxId, itemCount: open.itemCount } });
      if (deps.boxCapacity !== null && open.itemCount >= deps.boxCapacity) await closeNow();
      return;
    }
    const boxId = newId();
    await openBox(db, shiftId, boxId, stamp(), terminalId);
    lastScan = null;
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
    await printPallet(next.pallet);
    return true;
  }

  // The box's label is done with (printed, verified or skipped): the
  // pallet's label follows, else the next box opens.
  async function afterBoxLabel(): Promise<void> {
    set({ notice: null });
    if (pendingPallet) {
      const next = pendingPallet;
      pendingPallet = null;
      if (next.view === "printing") await printPallet(next.pallet);
      else set({ notice: { kind: "pallet", pallet: next.pallet, view: next.view, code: next.code, printer: await recoveryPrinter(palletKey(next.pallet.sscc)) } });
      return;
    }
    await ensureOpenBox();
  }

  function logFailure(code: PrintFailureCode): void {
    if (code === "render_failed") log(BOX_WORK_LOG.renderFailed);
    if (code === "transport_failed") log(BOX_WORK_LOG.transportFailed);
  }

  async function printBox(box: LabelledBox): Promise<void> {
    const outcome = await printContainerLabel(deps.boxTemplate, boxLabelValues(deps.shift, box), boxKey(box.sscc), deps.printing);
    if (outcome.kind === "failed") {
      logFailure(outcome.code);
      try {
        await recordPrintFailure(db, "box", box.boxId, outcome.code);
      } catch (error) {
        log(BOX_WORK_LOG.boxCategoryNotSaved, error);
      }
      set({ notice: { kind: "boxPrintFailed", box, code: outcome.code, printer: outcome.printer } });
      return;
    }
    held = { sscc: box.sscc, bytes: outcome.bytes, printer: outcome.printer };
    await storePrinted(box, outcome.printer);
  }

  async function storePrinted(box: LabelledBox, printer: PrinterProfile | null): Promise<void> {
    try {
      await markLabelPrinted(db, "box", box.boxId);
    } catch (error) {
      log(BOX_WORK_LOG.boxPrintedNotSaved, error);
      set({ notice: { kind: "boxResultNotSaved", box, printer } });
      return;
    }
    if (deps.verificationRequired) {
      set({ notice: { kind: "verify", box, problem: null, printFailure: null } });
      return;
    }
    await afterBoxLabel();
  }

  async function printPallet(pallet: LabelledPallet): Promise<void> {
    set({ notice: { kind: "pallet", pallet, view: "printing", code: null, printer: null } });
    let itemCount = 0;
    try {
      itemCount = await readPalletItemCount(db, pallet.palletId);
    } catch (error) {
      log(BOX_WORK_LOG.palletItemCountFailed, error);
    }
    const outcome = await printContainerLabel(
      deps.palletTemplate,
      palletLabelValues(deps.shift, { ...pallet, itemCount }),
      palletKey(pallet.sscc),
      deps.printing,
    );
    if (outcome.kind === "failed") {
      try {
        await recordPrintFailure(db, "pallet", pallet.palletId, outcome.code);
      } catch (error) {
        log(BOX_WORK_LOG.palletCategoryNotSaved, error);
      }
      set({ notice: { kind: "pallet", pallet, view: "failed", code: outcome.code, printer: outcome.printer } });
      return;
    }
    try {
      await markLabelPrinted(db, "pallet", pallet.palletId);
    } catch (error) {
      log(BOX_WORK_LOG.palletPrintedNotSaved, error);
    }
    set({ notice: { kind: "pallet", pallet, view: "printed", code: null, printer: outcome.printer } });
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
        lastScan = null;
        held = null;
        set({ openBox: null, palletNoSerials: false });
        deps.containersChanged?.();
        noteTopUp();
        palletAfterClose(result.pallet);
        await printBox({ boxId: result.boxId, sscc: result.sscc, itemCount: result.itemCount, closedAt: result.closedAt });
      }
      return result;
    } finally {
      closing = false;
      set({ busy: false });
    }
  }

  const scanBox: ScanBox = {
    openBoxId: () => state.openBox?.boxId ?? null,
    rememberLastScan: (scan) => {
      lastScan = scan;
    },
    async refresh() {
      const current = state.openBox;
      if (!current) return;
      const open = await readOpenBox(db, shiftId);
      if (!open || open.boxId !== current.boxId) return;
      set({ openBox: { boxId: open.boxId, itemCount: open.itemCount } });
      if (deps.boxCapacity !== null && open.itemCount >= deps.boxCapacity) await closeNow();
    },
  };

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
        set({ notice: { kind: "boxPrintFailed", box: labelled, code, printer: await recoveryPrinter(boxKey(box.sscc)) } });
      }
      return;
    }
    await afterBoxLabel();
  }

  function job<T>(work: () => Promise<T>): Promise<T> {
    return runJob(work);
  }

  const noticeOf = <K extends BoxNotice["kind"]>(kind: K): Extract<BoxNotice, { kind: K }> | null =>
    state.notice?.kind === kind ? (state.notice as Extract<BoxNotice, { kind: K }>) : null;

  async function closedBox(boxId: string): Promise<ClosedBox> {
    const box = (await readClosedBoxes(db, shiftId, terminalId)).find((b) => b.boxId === boxId);
    if (!box) throw new Error(CLOSED_BOX_UNAVAILABLE);
    return box;
  }

  async function dropKeys(hashes: string[]): Promise<void> {
    hashes.forEach((h) => deps.acceptedKeys.delete(h));
    deps.journalChanged?.();
  }

  return {
    scanBox,
    snapshot: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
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
          if (pendingPallet && state.notice === null) await afterBoxLabel();
          return result;
        } catch (error) {
          log(BOX_WORK_LOG.manualPalletCloseFailed, error);
          return null;
        }
      }),
    retryBoxPrint: () =>
      job(async () => {
        const notice = noticeOf("boxPrintFailed");
        if (notice) await printBox(notice.box);
      }),
    saveBoxResult: () =>
      job(async () => {
        const notice = noticeOf("boxResultNotSaved");
        if (notice) await storePrinted(notice.box, notice.printer);
      }),
    continueWithoutLabel: () =>
      job(async () => {
        const notice = noticeOf("boxPrintFailed");
        if (!notice) return;
        if (!(await settleLabel(recordLabelSkipped, "box", notice.box.boxId, BOX_WORK_LOG.boxSkipFailed))) return;
        await afterBoxLabel();
      }),
    changePrinter: (expected, next) =>
      job(async () => {
        const notice = state.notice;
        const sscc = notice?.kind === "boxPrintFailed" ? notice.box.sscc : notice?.kind === "pallet" && notice.view === "failed" ? notice.pallet.sscc : null;
        const configured = resolvePrinterRouting(await deps.printing.settings()).printers.some((p) => p.id === next.id);
        if (sscc === null || !configured || state.busy) throw new Error(PRINT_ATTEMPT_UNAVAILABLE);
        const key = notice!.kind === "boxPrintFailed" ? boxKey(sscc) : palletKey(sscc);
        try {
          await replacePrinterDestination(db, key, expected, next);
        } catch (error) {
          const message = errorText(error);
          throw new Error(message === "" ? PRINT_DESTINATION_NOT_SAVED : message);
        }
        if (notice!.kind === "boxPrintFailed") set({ notice: { ...notice!, printer: next } });
        else if (notice!.kind === "pallet") set({ notice: { ...notice!, printer: next } });
      }),
    verificationScan: (text) =>
      job(async () => {
        const notice = noticeOf("verify");
        if (!notice) return;
        const scanned = parseSsccInput(text);
        if (scanned === null) return set({ notice: { ...notice, problem: "notSscc" } });
        if (scanned !== notice.box.sscc) return set({ notice: { ...notice, problem: "mismatch" } });
        if (!(await settleLabel(recordLabelVerified, "box", notice.box.boxId, BOX_WORK_LOG.verificationFailed))) return;
        held = null;
        await afterBoxLabel();
      }),
    printAgain: () =>
      job(async () => {
        const notice = noticeOf("verify");
        if (!notice) return;
        let failure: PrintFailureCode | null = null;
        if (held && held.sscc === notice.box.sscc) {
          const printer = (await pinnedPrinter(boxKey(notice.box.sscc))) ?? held.printer;
          if (!(await resendLabel(held.bytes, printer, deps.printing))) failure = "transport_failed";
        } else {
          const outcome = await printContainerLabel(deps.boxTemplate, boxLabelValues(deps.shift, notice.box), boxKey(notice.box.sscc), deps.printing);
          if (outcome.kind === "failed") failure = outcome.code;
          else held = { sscc: notice.box.sscc, bytes: outcome.bytes, printer: outcome.printer };
        }
        set({ notice: { ...notice, problem: null, printFailure: failure } });
      }),
    skipVerification: () =>
      job(async () => {
        const notice = noticeOf("verify");
        if (!notice) return;
        if (!(await settleLabel(recordLabelSkipped, "box", notice.box.boxId, BOX_WORK_LOG.skipFailed))) return;
        held = null;
        await afterBoxLabel();
      }),
    retryPalletPrint: () =>
      job(async () => {
        const notice = noticeOf("pallet");
        if (notice && (notice.view === "failed" || notice.view === "unknown")) await printPallet(notice.pallet);
      }),
    palletAlreadyPrinted: () =>
      job(async () => {
        const notice = noticeOf("pallet");
        if (!notice || notice.view !== "unknown") return;
        if (!(await settleLabel(recordLabelVerified, "pallet", notice.pallet.palletId, BOX_WORK_LOG.palletVerificationFailed))) return;
        await afterBoxLabel();
      }),
    continueWithoutPalletLabel: () =>
      job(async () => {
        const notice = noticeOf("pallet");
        if (!notice || notice.view !== "failed") return;
        if (!(await settleLabel(recordLabelSkipped, "pallet", notice.pallet.palletId, BOX_WORK_LOG.palletSkipFailed))) return;
        await afterBoxLabel();
      }),
    continueAfterPallet: () =>
      job(async () => {
        const notice = noticeOf("pallet");
        if (notice && notice.view === "printed") await afterBoxLabel();
      }),
    dismissNoSerials: () => {
      if (state.notice?.kind === "noSerials") set({ notice: null });
    },
    clearFlash: () => set({ flash: null }),
    undoLastScan: () =>
      job(async () => {
        const open = state.openBox;
        const last = lastScan;
        if (!open || !last || last.boxId !== open.boxId) throw new Error(LAST_SCAN_UNAVAILABLE);
        await recordUndo(db, { ...last, shiftId, terminalId, operatorId: deps.currentOperatorId() }, stamp());
        lastScan = null;
        await dropKeys([last.codeHash]);
        await scanBox.refresh();
      }),
    clearBox: () =>
      job(async () => {
        const open = state.openBox ? await readOpenBox(db, shiftId) : null;
        if (!open || open.boxId !== state.openBox?.boxId) throw new Error(OPEN_BOX_UNAVAILABLE);
        const hashes = await readBoxCodeHashes(db, open.boxId);
        await appendBoxException(db, {
          kind: "clear",
          boxId: open.boxId,
          codeHash: null,
          targetScannedAt: null,
          shiftId,
          terminalId,
          operatorId: deps.currentOperatorId(),
          reason: null,
          at: stamp(),
        });
        lastScan = null;
        await dropKeys(hashes);
        set({ openBox: { boxId: open.boxId, itemCount: 0 } });
      }),
    reprintBox: (boxId, reason) =>
      job(async () => {
        const checked = checkExceptionReason(reason);
        const box = await closedBox(boxId);
        await appendBoxException(db, {
          kind: "reprint",
          boxId,
          codeHash: null,
          targetScannedAt: null,
          shiftId,
          terminalId,
          operatorId: deps.currentOperatorId(),
          reason: checked,
          at: stamp(),
        });
        deps.journalChanged?.();
        const labelled: LabelledBox = { boxId, sscc: box.sscc, itemCount: box.itemCount, closedAt: box.closedAt };
        const outcome = await printContainerLabel(deps.boxTemplate, boxLabelValues(deps.shift, labelled), boxKey(box.sscc), deps.printing);
        if (outcome.kind === "failed") {
          log(BOX_WORK_LOG.reprintFailed, outcome.code);
          return outcome;
        }
        if (deps.verificationRequired && state.notice === null) {
          held = { sscc: box.sscc, bytes: outcome.bytes, printer: outcome.printer };
          set({ notice: { kind: "verify", box: labelled, problem: null, printFailure: null } });
        }
        return outcome;
      }),
    disassembleBox: (boxId, reason) =>
      job(async () => {
        const checked = checkExceptionReason(reason);
        await closedBox(boxId);
        const hashes = await readBoxCodeHashes(db, boxId);
        await appendBoxException(db, {
          kind: "disassemble",
          boxId,
          codeHash: null,
          targetScannedAt: null,
          shiftId,
          terminalId,
          operatorId: deps.currentOperatorId(),
          reason: checked,
          at: stamp(),
        });
        await dropKeys(hashes);
        deps.containersChanged?.();
      }),
    reprintPallet: (palletId, reason) =>
      job(async () => {
        const checked = checkExceptionReason(reason);
        const pallet = (await readClosedPallets(db, shiftId, terminalId)).find((p) => p.palletId === palletId);
        if (!pallet) throw new Error(CLOSED_PALLET_UNAVAILABLE);
        await appendPalletException(db, {
          kind: "reprint",
          palletId,
          shiftId,
          terminalId,
          operatorId: deps.currentOperatorId(),
          reason: checked,
          occurredAt: stamp(),
        });
        deps.journalChanged?.();
        const itemCount = await readPalletItemCount(db, palletId);
        return printContainerLabel(deps.palletTemplate, palletLabelValues(deps.shift, { ...pallet, itemCount }), palletKey(pallet.sscc), deps.printing);
      }),
    disassemblePallet: (palletId, reason) =>
      job(async () => {
        const checked = checkExceptionReason(reason);
        const pallet = (await readClosedPallets(db, shiftId, terminalId)).find((p) => p.palletId === palletId);
        if (!pallet) throw new Error(CLOSED_PALLET_UNAVAILABLE);
        await appendPalletException(db, {
          kind: "disassemble",
          palletId,
          shiftId,
          terminalId,
          operatorId: deps.currentOperatorId(),
          reason: checked,
          occurredAt: stamp(),
        });
        deps.journalChanged?.();
      }),
  };
}
