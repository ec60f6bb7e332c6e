// The corrections of a shift's boxes and pallets on the work screen: undoing
// the last scan, clearing the open box, and the reprint or disassembly of a
// closed box or pallet with the operator's reason. Each is a journal row
// first; the accepted keys of codes taken out are dropped with it. The
// actions here are plain steps; the box work runs each as one job.
import { recordUndo } from "../journal/undo";
import { CLOSED_BOX_UNAVAILABLE, CLOSED_PALLET_UNAVAILABLE, LAST_SCAN_UNAVAILABLE, OPEN_BOX_UNAVAILABLE, BOX_WORK_LOG } from "./boxWorkMessages";
import type { BoxWorkScope } from "./boxWorkScope";
import type { LabelledBox } from "./boxWorkSnapshot";
import { appendBoxException, appendPalletException, checkExceptionReason } from "./exceptionRows";
import { boxLabelValues, palletLabelValues, printContainerLabel } from "./printLabel";
import { readBoxCodeHashes, readClosedBoxes, readClosedPallets, readOpenBox, readPalletItemCount } from "./reads";
import type { ClosedBox, ClosedPallet, PrintOutcome } from "./records";

export interface BoxExceptions {
  undoLastScan(): Promise<void>;
  clearBox(): Promise<void>;
  reprintBox(boxId: string, reason: string): Promise<PrintOutcome>;
  disassembleBox(boxId: string, reason: string): Promise<void>;
  reprintPallet(palletId: string, reason: string): Promise<PrintOutcome>;
  disassemblePallet(palletId: string, reason: string): Promise<void>;
}

/** `refreshOpenBox` reads the open box's count again after a code left it. */
export function createBoxExceptions(scope: BoxWorkScope, refreshOpenBox: () => Promise<void>): BoxExceptions {
  const { deps, db, shiftId, terminalId, log, set, stamp, boxKey, palletKey } = scope;

  async function closedBox(boxId: string): Promise<ClosedBox> {
    const box = (await readClosedBoxes(db, shiftId, terminalId)).find((b) => b.boxId === boxId);
    if (!box) throw new Error(CLOSED_BOX_UNAVAILABLE);
    return box;
  }

  async function closedPallet(palletId: string): Promise<ClosedPallet> {
    const pallet = (await readClosedPallets(db, shiftId, terminalId)).find((p) => p.palletId === palletId);
    if (!pallet) throw new Error(CLOSED_PALLET_UNAVAILABLE);
    return pallet;
  }

  // A box-wide row: a clear has no reason, a reprint or disassembly has the checked one.
  const recordBoxException = (kind: "clear" | "reprint" | "disassemble", boxId: string, reason: string | null) =>
    appendBoxException(db, {
      kind,
      boxId,
      codeHash: null,
      targetScannedAt: null,
      shiftId,
      terminalId,
      operatorId: deps.currentOperatorId(),
      reason,
      at: stamp(),
    });

  // The pallet's row goes in first; the journal is read again after it.
  async function recordPalletException(kind: "reprint" | "disassemble", palletId: string, reason: string): Promise<ClosedPallet> {
    const checked = checkExceptionReason(reason);
    const pallet = await closedPallet(palletId);
    await appendPalletException(db, {
      kind,
      palletId,
      shiftId,
      terminalId,
      operatorId: deps.currentOperatorId(),
      reason: checked,
      occurredAt: stamp(),
    });
    deps.journalChanged?.();
    return pallet;
  }

  async function dropKeys(hashes: string[]): Promise<void> {
    hashes.forEach((h) => deps.acceptedKeys.delete(h));
    deps.journalChanged?.();
  }

  return {
    async undoLastScan() {
      const open = scope.state.openBox;
      const last = scope.lastScan;
      if (!open || !last || last.boxId !== open.boxId) throw new Error(LAST_SCAN_UNAVAILABLE);
      await recordUndo(db, { ...last, shiftId, terminalId, operatorId: deps.currentOperatorId() }, stamp());
      scope.lastScan = null;
      await dropKeys([last.codeHash]);
      await refreshOpenBox();
    },
    async clearBox() {
      const open = scope.state.openBox ? await readOpenBox(db, shiftId) : null;
      if (!open || open.boxId !== scope.state.openBox?.boxId) throw new Error(OPEN_BOX_UNAVAILABLE);
      const hashes = await readBoxCodeHashes(db, open.boxId);
      await recordBoxException("clear", open.boxId, null);
      scope.lastScan = null;
      await dropKeys(hashes);
      set({ openBox: { boxId: open.boxId, itemCount: 0 } });
    },
    async reprintBox(boxId, reason) {
      const checked = checkExceptionReason(reason);
      const box = await closedBox(boxId);
      await recordBoxException("reprint", boxId, checked);
      deps.journalChanged?.();
      const labelled: LabelledBox = { boxId, sscc: box.sscc, itemCount: box.itemCount, closedAt: box.closedAt };
      const outcome = await printContainerLabel(deps.boxTemplate, boxLabelValues(deps.shift, labelled), boxKey(box.sscc), deps.printing);
      if (outcome.kind === "failed") {
        log(BOX_WORK_LOG.reprintFailed, outcome.code);
        return outcome;
      }
      if (deps.verificationRequired && scope.state.notice === null) {
        scope.held = { sscc: box.sscc, bytes: outcome.bytes, printer: outcome.printer };
        set({ notice: { kind: "verify", box: labelled, problem: null, printFailure: null } });
      }
      return outcome;
    },
    async disassembleBox(boxId, reason) {
      const checked = checkExceptionReason(reason);
      await closedBox(boxId);
      const hashes = await readBoxCodeHashes(db, boxId);
      await recordBoxException("disassemble", boxId, checked);
      await dropKeys(hashes);
      deps.containersChanged?.();
    },
    async reprintPallet(palletId, reason) {
      const pallet = await recordPalletException("reprint", palletId, reason);
      const itemCount = await readPalletItemCount(db, palletId);
      return printContainerLabel(deps.palletTemplate, palletLabelValues(deps.shift, { ...pallet, itemCount }), palletKey(pallet.sscc), deps.printing);
    },
    async disassemblePallet(palletId, reason) {
      await recordPalletException("disassemble", palletId, reason);
    },
  };
}
