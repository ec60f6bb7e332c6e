// The labels of closed boxes and pallets: printing them, storing how each
// print ended, the scan-back of a printed box label, and what the print
// dialogs offer (retry, another printer, going on without a label). The
// actions here are plain steps; the box work runs each as one job.
import { parseSsccInput } from "../../devices/codes";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import { pinAssignedPrinter, readPrinterDestination, replacePrinterDestination, type PrinterDestination } from "../../devices/printers/destinations";
import { resolvePrinterRouting } from "../../devices/printers/routing";
import { errorText } from "../journal/records";
import { BOX_WORK_LOG, PRINT_ATTEMPT_UNAVAILABLE, PRINT_DESTINATION_NOT_SAVED } from "./boxWorkMessages";
import type { BoxWorkScope } from "./boxWorkScope";
import type { BoxNotice, LabelledBox, LabelledPallet } from "./boxWorkSnapshot";
import { boxLabelValues, palletLabelValues, printContainerLabel, resendLabel } from "./printLabel";
import { markLabelPrinted, recordLabelSkipped, recordLabelVerified, recordPrintFailure } from "./printState";
import { readPalletItemCount } from "./reads";
import type { PrintFailureCode } from "./records";

/** What the print dialogs offer the operator. */
export interface BoxLabelActions {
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
}

export interface BoxLabelFlow extends BoxLabelActions {
  printBox(box: LabelledBox): Promise<void>;
  printPallet(pallet: LabelledPallet): Promise<void>;
  /** The printer a label found unfinished at start will print on. */
  recoveryPrinter(key: PrinterDestination): Promise<PrinterProfile | null>;
}

/** `afterBoxLabel` runs once a box's label is done with (printed, verified or skipped). */
export function createBoxLabelFlow(scope: BoxWorkScope, afterBoxLabel: () => Promise<void>): BoxLabelFlow {
  const { deps, db, log, set, stamp, boxKey, palletKey } = scope;

  const noticeOf = <K extends BoxNotice["kind"]>(kind: K): Extract<BoxNotice, { kind: K }> | null =>
    scope.state.notice?.kind === kind ? (scope.state.notice as Extract<BoxNotice, { kind: K }>) : null;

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
    scope.held = { sscc: box.sscc, bytes: outcome.bytes, printer: outcome.printer };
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

  return {
    printBox,
    printPallet,
    recoveryPrinter,
    async retryBoxPrint() {
      const notice = noticeOf("boxPrintFailed");
      if (notice) await printBox(notice.box);
    },
    async saveBoxResult() {
      const notice = noticeOf("boxResultNotSaved");
      if (notice) await storePrinted(notice.box, notice.printer);
    },
    async continueWithoutLabel() {
      const notice = noticeOf("boxPrintFailed");
      if (!notice) return;
      if (!(await settleLabel(recordLabelSkipped, "box", notice.box.boxId, BOX_WORK_LOG.boxSkipFailed))) return;
      await afterBoxLabel();
    },
    async changePrinter(expected, next) {
      const notice = scope.state.notice;
      const sscc = notice?.kind === "boxPrintFailed" ? notice.box.sscc : notice?.kind === "pallet" && notice.view === "failed" ? notice.pallet.sscc : null;
      const configured = resolvePrinterRouting(await deps.printing.settings()).printers.some((p) => p.id === next.id);
      if (sscc === null || !configured || scope.state.busy) throw new Error(PRINT_ATTEMPT_UNAVAILABLE);
      const key = notice!.kind === "boxPrintFailed" ? boxKey(sscc) : palletKey(sscc);
      try {
        await replacePrinterDestination(db, key, expected, next);
      } catch (error) {
        const message = errorText(error);
        throw new Error(message === "" ? PRINT_DESTINATION_NOT_SAVED : message);
      }
      if (notice!.kind === "boxPrintFailed") set({ notice: { ...notice!, printer: next } });
      else if (notice!.kind === "pallet") set({ notice: { ...notice!, printer: next } });
    },
    async verificationScan(text) {
      const notice = noticeOf("verify");
      if (!notice) return;
      const scanned = parseSsccInput(text);
      if (scanned === null) return set({ notice: { ...notice, problem: "notSscc" } });
      if (scanned !== notice.box.sscc) return set({ notice: { ...notice, problem: "mismatch" } });
      if (!(await settleLabel(recordLabelVerified, "box", notice.box.boxId, BOX_WORK_LOG.verificationFailed))) return;
      scope.held = null;
      await afterBoxLabel();
    },
    async printAgain() {
      const notice = noticeOf("verify");
      if (!notice) return;
      let failure: PrintFailureCode | null = null;
      const held = scope.held;
      if (held && held.sscc === notice.box.sscc) {
        const printer = (await pinnedPrinter(boxKey(notice.box.sscc))) ?? held.printer;
        if (!(await resendLabel(held.bytes, printer, deps.printing))) failure = "transport_failed";
      } else {
        const outcome = await printContainerLabel(deps.boxTemplate, boxLabelValues(deps.shift, notice.box), boxKey(notice.box.sscc), deps.printing);
        if (outcome.kind === "failed") failure = outcome.code;
        else scope.held = { sscc: notice.box.sscc, bytes: outcome.bytes, printer: outcome.printer };
      }
      set({ notice: { ...notice, problem: null, printFailure: failure } });
    },
    async skipVerification() {
      const notice = noticeOf("verify");
      if (!notice) return;
      if (!(await settleLabel(recordLabelSkipped, "box", notice.box.boxId, BOX_WORK_LOG.skipFailed))) return;
      scope.held = null;
      await afterBoxLabel();
    },
    async retryPalletPrint() {
      const notice = noticeOf("pallet");
      if (notice && (notice.view === "failed" || notice.view === "unknown")) await printPallet(notice.pallet);
    },
    async palletAlreadyPrinted() {
      const notice = noticeOf("pallet");
      if (!notice || notice.view !== "unknown") return;
      if (!(await settleLabel(recordLabelVerified, "pallet", notice.pallet.palletId, BOX_WORK_LOG.palletVerificationFailed))) return;
      await afterBoxLabel();
    },
    async continueWithoutPalletLabel() {
      const notice = noticeOf("pallet");
      if (!notice || notice.view !== "failed") return;
      if (!(await settleLabel(recordLabelSkipped, "pallet", notice.pallet.palletId, BOX_WORK_LOG.palletSkipFailed))) return;
      await afterBoxLabel();
    },
    async continueAfterPallet() {
      const notice = noticeOf("pallet");
      if (notice && notice.view === "printed") await afterBoxLabel();
    },
  };
}
