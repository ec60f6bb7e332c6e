// What the box work shows the work screen: the open box, the one dialog
// that needs the operator, and the flags beside the work.
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { PrintFailureCode } from "./records";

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
